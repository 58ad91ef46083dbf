/*
 * Turns a cgroup directory into a populated flag, a set of pids or delivered signals through its
 * control files. kill_cgroup_path_until writes the kernel's kill file where it may and otherwise
 * falls back on signal_cgroup_path_until, which reads the members, pins them, reads the list again
 * and signals the overlap. The functions share no state: the caller's deadline is passed down and
 * checked between steps, and does not interrupt a read or write under way. The path is used as
 * given, so a recorded one has to be validated beforehand.
 */
#include "lib/process/cgroup_members.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/utf8.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// Leaves room for what is opened while the pidfds are held, such as "cgroup.procs" on its second
// read.
constexpr size_t kRecoveryDescriptorReserve = 16;

// How many pidfds a signalling pass may hold: the soft descriptor limit
// less what is open now, less a reserve, at most 4096.
Result<size_t> recovery_pidfd_budget(Deadline deadline) {
  constexpr std::string_view stage = "preflighting cgroup recovery descriptors";
  TRY(deadline.check(stage));
  uint64_t soft = TRY(soft_nofile_limit().context("read RLIMIT_NOFILE for cgroup recovery"));
  TRY(deadline.check(stage));
  size_t open = TRY(count_open_descriptors({"count open recovery descriptors", "enumerate open recovery descriptors",
                                            "open recovery descriptor count overflow"},
                                           [&] { return deadline.check("counting open recovery descriptors"); }));
  // Both subtractions are guarded because the values are unsigned and would wrap. With a limit of
  // 1024 and 30 open, 994 are left and the budget is 978; with 20 and 10, the 10 left do not
  // exceed the reserve and the budget is 0.
  uint64_t left = soft > open ? soft - open : 0;
  left = left > kRecoveryDescriptorReserve ? left - kRecoveryDescriptorReserve : 0;
  return static_cast<size_t>(std::min<uint64_t>(left, kMaxCgroupMembers));
}

}  // namespace

Result<uint64_t> read_counter(const std::string& file, std::string_view key) {
  std::string text = TRY(read_text_file(file));
  for (std::string_view line : text_lines(text)) {
    auto w = split_ascii_whitespace(line);
    // The whole first word must equal the key, blank lines are passed over, and the first matching
    // line decides.
    if (w.empty() || w[0] != key) continue;
    if (w.size() < 2) return Error(cat("counter ", key, " in ", file, " has no value"));
    return parse_u64(w[1]).context(cat("parse counter ", key, " in ", file));
  }
  return Error(cat("counter ", key, " not found in ", file));
}

Result<bool> cgroup_path_populated_until(const std::string& path, Deadline deadline) {
  constexpr std::string_view stage = "inspecting recorded cgroup";
  TRY(deadline.check(stage));
  bool populated = false;
  auto value = read_counter(cat(path, "/cgroup.events"), "populated");
  if (value) {
    populated = *value != 0;
  } else if (!error_is_not_found(value.error())) {
    return std::move(value).error();
  }
  // A value that arrives after the deadline is given up for the time-out error.
  TRY(deadline.check(stage));
  return populated;
}

Result<std::set<int32_t>> read_cgroup_pids_until(const std::string& path, Deadline deadline) {
  constexpr std::string_view reading = "reading recorded cgroup members";
  TRY(deadline.check(reading));
  std::string file = cat(path, "/cgroup.procs");
  auto fd = open_file(file, O_RDONLY);
  if (!fd) {
    // Only a failed open counts as a vanished cgroup; a failure during the reads below is returned
    // as an error.
    if (error_is_not_found(fd.error())) return std::set<int32_t>();
    return std::move(fd).error().context(cat("read ", file));
  }
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxCgroupProcsBytes) {
    // One byte more than the limit may be read, which tells a full list from one that is too long.
    // At 131072 bytes the loop asks for 1 more: end of file means the list fits, while a byte
    // brings the size to 131073 and the check below refuses it. The loop condition keeps the
    // subtraction from wrapping.
    size_t want = std::min(sizeof buf, kMaxCgroupProcsBytes + 1 - text.size());
    size_t n = TRY(read_some(fd->get(), buf, want).context(cat("read ", file)));
    if (n == 0) break;
    text.append(buf, n);
  }
  fd->reset();
  TRY(deadline.check(reading));
  if (text.size() > kMaxCgroupProcsBytes) {
    return Error(cat("recorded cgroup member list exceeds safe byte limit of ", kMaxCgroupProcsBytes));
  }
  if (!is_valid_utf8(text)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::decode).context(cat("decode ", file));
  }
  std::set<int32_t> members;
  for (std::string_view line : text_lines(text)) {
    TRY(deadline.check("parsing recorded cgroup members"));
    // Tested before the insert, so 4096 pids are accepted and a further line is refused. Repeated
    // pids collapse in the set and do not add to the count.
    if (members.size() >= kMaxCgroupMembers) {
      return Error(cat("recorded cgroup exceeds safe member limit of ", kMaxCgroupMembers));
    }
    int32_t pid = TRY(parse_i32(line).context(cat("parse pid in ", file)));
    // The kernel shows a process outside the reader's pid namespace as 0. Such a member cannot be
    // addressed by pid, so the whole list is refused rather than acted on in part.
    if (pid <= 0) return Error(cat("invalid pid ", pid, " in ", file));
    members.insert(pid);
  }
  return members;
}

Status signal_cgroup_path_until(const std::string& path, int sig, Deadline deadline) {
  std::set<int32_t> members = TRY(read_cgroup_pids_until(path, deadline));
  size_t budget = TRY(recovery_pidfd_budget(deadline));
  // Decided before anything is pinned, so a cgroup that is too large gets no signal at all: 1000
  // members against a budget of 978 end here.
  if (members.size() > budget) {
    return Error(
        cat("recorded cgroup has ", members.size(), " members but only ", budget, " pidfds can be opened safely"));
  }
  // Pin every member first; the handles close on every return below.
  std::vector<PinnedProcess> handles;
  handles.reserve(members.size());
  for (int32_t pid : members) {
    TRY(deadline.check("pinning recorded cgroup members"));
    auto handle = TRY(PinnedProcess::pin(pid).context(cat("pin cgroup member ", pid)));
    if (handle) handles.push_back(std::move(*handle));  // none: it has exited
  }
  // Signal only what is still a member with its pidfd held: a pid that left
  // and was reused outside the cgroup is not listed any more.
  std::set<int32_t> again = TRY(read_cgroup_pids_until(path, deadline));
  constexpr std::string_view signalling = "signalling recorded cgroup members";
  for (auto& h : handles) {
    TRY(deadline.check(signalling));
    if (again.count(static_cast<int32_t>(h.pid))) {
      // A failure ends the pass at once, and the members after this one stay unsignalled.
      TRY(h.signal(sig).context(cat("signal cgroup member ", h.pid)));
      TRY(deadline.check(signalling));
    }
    h.pidfd.reset();
  }
  return ok();
}

Status kill_cgroup_path_until(const ProcessRoots& roots, const std::string& path, Deadline deadline) {
  TRY(deadline.check("checking recorded cgroup kill support"));
  std::string file = cat(path, "/cgroup.kill");
  if (!roots.cgroup_kill || !path_exists(file)) {
    return signal_cgroup_path_until(path, SIGKILL, deadline);
  }
  constexpr std::string_view stage = "killing recorded cgroup";
  TRY(deadline.check(stage));
  // A failed open and a failed write end up in the same status, so both go through the not-found
  // and deadline tests below.
  Status written = ok();
  auto fd = open_file(file, O_WRONLY);
  if (fd) {
    // The kernel sends SIGKILL on this write, but success here does not show that the processes
    // have exited; that takes a separate look.
    written = write_all(fd->get(), "1");
  } else {
    written = std::move(fd).error();
  }
  // The file can vanish after path_exists saw it. The cgroup is then gone and nothing is left to
  // kill.
  if (!written && error_is_not_found(written.error())) written = ok();
  // A deadline that passed during the write is the better report.
  TRY(deadline.check(stage));
  if (!written) return std::move(written).error().context(cat("write ", file));
  return ok();
}

}  // namespace vorsa
