#include "api/end/abandoned_session.hpp"

#include <chrono>
#include <vector>

#include "lib/base/utf8.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/process/cgroup_members.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/session_scan.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

namespace {

// How long a look at the recorded cgroup may take.
constexpr std::chrono::milliseconds kCgroupLookTimeout{2000};
// How many pids a message names before it counts the rest.
constexpr size_t kNamedPids = 8;

// "pid 7" or "pids 7, 9 and 3 more".
std::string pid_list(const std::vector<uint32_t>& pids) {
  std::string out = pids.size() == 1 ? "pid " : "pids ";
  for (size_t i = 0; i < pids.size() && i < kNamedPids; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  if (pids.size() > kNamedPids) out += cat(" and ", pids.size() - kNamedPids, " more");
  return out;
}

// What the recorded cgroup leaves unknown; none when it has gone or has no
// member. Only the session's own scope is looked at.
std::optional<std::string> cgroup_unknowns(const ProcessRoots& roots, const SessionRecord& record) {
  const std::string& path = *record.containment_cgroup;
  auto populated = [&]() -> Result<bool> {
    auto dir = TRY(validate_recorded_cgroup(roots, record.id, path, record.containment_cgroup_identity));
    if (!dir) return false;
    return cgroup_path_populated_until(*dir, Deadline::after(kCgroupLookTimeout));
  }();
  if (!populated)
    return cat("its cgroup ", lossy_utf8(path), " cannot be looked at (", populated.error().to_string(), ")");
  if (*populated) return cat("its cgroup ", lossy_utf8(path), " still has processes");
  return std::nullopt;
}

// The uid the session runs as: its worker, and so its workload, runs as
// the user whose `vo start` made its state directory, a private directory
// of that user's. None when it cannot be looked at.
std::optional<uint32_t> session_user(const Paths& paths, const SessionRecord& record) {
  auto st = lstat_entry(paths.state_session(record.id));
  if (!st || !*st) return std::nullopt;
  return (*st)->st_uid;
}

std::optional<std::string> joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) out += cat("; ", parts[i]);
  return out;
}

// What the scan of /proc for the session's processes left unknown.
void note_scan(const Result<SessionIdentityScan>& scan, const SessionRecord& record,
               std::vector<std::string>& unknown) {
  if (!scan) {
    unknown.push_back(cat("the processes of this machine cannot be listed (", scan.error().to_string(), ")"));
    return;
  }
  if (!scan->carriers.empty()) {
    unknown.push_back(cat("the environment of ", pid_list(scan->carriers),
                          " still names it (VORSA_SESSION_ID=", record.id.to_string(), ")"));
  }
  if (!scan->in_workload_group.empty()) {
    unknown.push_back(cat(pid_list(scan->in_workload_group), " still ",
                          scan->in_workload_group.size() == 1 ? "runs" : "run", " in the session of its workload pid ",
                          *record.workload_pid));
  }
  if (!scan->unreadable.empty()) {
    unknown.push_back(cat("the environment of ", pid_list(scan->unreadable), ", run by its user, cannot be read"));
  }
  if (scan->unsettled) {
    unknown.push_back("new processes of it kept starting while /proc was looked at, so one of them may be missed");
  }
}

}  // namespace

RemnantCheck unproven_remnants(const Paths& paths, const ProcessRoots& roots, const SessionRecord& record) {
  RemnantCheck check;
  std::vector<std::string> unknown;
  check.start_under_way = FileLock::held(paths.start_lock(record.id));
  if (check.start_under_way) unknown.push_back("a start of it is under way");
  if (!record.worker_pid) {
    // Nothing but a worker could have started anything, and none did.
    check.unknown = joined(unknown);
    check.checked = "no worker of it ever started";
    return check;
  }
  if (record.worker_alive()) unknown.push_back(cat("its worker pid ", *record.worker_pid, " may still run"));
  SessionTraces traces{.earliest_start_ticks = recorded_worker_start_ticks(record),
                       .workload_group = std::nullopt,
                       .user = session_user(paths, record)};
  switch (recorded_workload(record)) {
    case RecordedWorkload::none:
    case RecordedWorkload::other:
      // A pid handed to another process was nobody's session or process
      // group any more: nothing of the workload's is left in either.
      break;
    case RecordedWorkload::runs:
      unknown.push_back(cat("its workload pid ", *record.workload_pid, " still runs"));
      traces.workload_group = record.workload_pid;
      break;
    case RecordedWorkload::gone:
      traces.workload_group = record.workload_pid;
      break;
  }
  check.checked = traces.workload_group
                      ? "no process of its user carrying its identity or in its workload's session is left"
                      : "no process of its user carrying its identity is left";
  bool cgroup_empty = false;
  if (record.containment_cgroup) {
    if (auto cgroup = cgroup_unknowns(roots, record))
      unknown.push_back(std::move(*cgroup));
    else
      cgroup_empty = true;
    check.checked = cat("its cgroup is empty and ", check.checked);
  }
  note_scan(scan_session_identity(record.id, traces), record, unknown);
  check.unknown = joined(unknown);
  check.proven = !check.unknown && cgroup_empty;
  return check;
}

Error unremovable_session(const Uuid& id, bool contained, std::string_view unknown) {
  const std::string sid = id.to_string();
  if (contained) {
    return Error(cat("session ", sid, " cannot be cleaned up without signalling: it cannot be proven that no process ",
                     "of it is left: ", unknown, "; `vo kill ", sid, "` ends what is left in its cgroup"));
  }
  return Error(cat("session ", sid,
                   " cannot be cleaned up: no containment of it is recorded, and it cannot be proven that no process "
                   "of it is left: ",
                   unknown, "; when no process of it is left, `vo kill ", sid, "` removes it; `vo forget ", sid,
                   " --force` forgets it now without signalling anything"));
}

}  // namespace vorsa
