#include "api/start/failed_start_cleanup.hpp"

#include <signal.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include "lib/process/cgroup.hpp"
#include "lib/process/containment.hpp"
#include "lib/session/limits.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// A signal through a pidfd: a process that is gone counts as done.
Status send_through(const PinnedProcess& p, int sig) { return p.signal(sig).context(cat("signal descendant ", p.pid)); }

// The pinned descendants of the frozen tree as a containment: its members
// are those that have not exited. Nothing joins it: whatever the frozen
// tree could still have started is found by the listing after the kill.
class PinnedGroup final : public Containment {
 public:
  PinnedGroup(const PinnedTree& pinned, const CleanupDeadline& deadline) : pinned_(pinned), deadline_(deadline) {}

  std::string_view noun() const override { return "descendants"; }
  std::string_view emptying_stage() const override { return "waiting for startup worker descendants to exit"; }

  Result<std::vector<uint32_t>> members(Deadline) const override {
    std::vector<uint32_t> left;
    for (const auto& [p, handle] : pinned_) {
      TRY(deadline_.check(emptying_stage()));
      if (!TRY(pidfd_exited(handle, deadline_))) left.push_back(p);
    }
    return left;
  }
  Status signal(int sig, Deadline) const override {
    for (const auto& [p, handle] : pinned_) TRY(signal_startup_descendant(handle, sig, deadline_));
    return ok();
  }
  Status kill(Deadline deadline) const override { return signal(SIGKILL, deadline); }

 private:
  const PinnedTree& pinned_;
  const CleanupDeadline& deadline_;
};

// The state the tree phase leaves behind for the resume decision.
struct TreeCleanup {
  const ProcessRoots& roots;
  Child& child;
  uint32_t pid;
  const PinnedProcess& worker;
  size_t capacity;
  const SessionRecord& record;
  bool containment_unproven;
  const CleanupDeadline& deadline;
  PinnedTree pinned;
  bool worker_stopped = false;
  bool worker_killed = false;

  Status stop_worker() {
    constexpr std::string_view stage = "stopping startup worker for containment inspection";
    TRY(deadline.check(stage));
    TRY(send_through(worker, SIGSTOP).context(cat("stop startup worker ", pid)));
    worker_stopped = true;
    TRY(deadline.check(stage));
    const std::string waiting = cat("stopping startup worker ", pid, " for containment inspection");
    for (;;) {
      auto st = TRY(process_state_and_start_time(pid, deadline));
      if (!st) return Error(cat("startup worker ", pid, " disappeared before containment was inspected"));
      if (st->start_time_ticks != worker.start_time_ticks) {
        return Error(cat("startup worker ", pid, " changed process identity"));
      }
      if (proc_state_stopped(st->state)) return ok();
      if (proc_state_dead(st->state))
        return Error(cat("startup worker ", pid, " exited before containment was inspected"));
      TRY(deadline.sleep_poll(waiting));
    }
  }

  // One pinning pass; whether it pinned anything new.
  Result<bool> pin_pass() {
    TRY(deadline.check("stabilizing startup worker descendant tree"));
    auto listed = TRY(startup_descendant_pids(pid, worker.start_time_ticks, capacity, deadline));
    return stop_listed_startup_descendants(worker, listed, capacity, pinned, deadline);
  }

  Result<bool> quiet(const PinnedProcess& p) {
    if (TRY(pidfd_exited(p, deadline))) return true;
    auto st = TRY(process_state_and_start_time(p.pid, deadline));
    if (!st) {
      if (TRY(pidfd_exited(p, deadline))) return true;
      return Error(cat("descendant ", p.pid, " disappeared from /proc while its pidfd remained live"));
    }
    if (st->start_time_ticks != p.start_time_ticks) {
      return Error(cat("descendant ", p.pid, " changed identity while its pidfd remained live"));
    }
    if (proc_state_stopped(st->state) || proc_state_dead(st->state)) return true;
    return st->state == 'D' && TRY(waits_for_stopped_vfork_child(p));
  }

  // A parent that vforked (posix_spawn does) waits in the kernel, in 'D',
  // until its child execs or exits, and a stop signal takes effect only
  // after that wait. With the child stopped before its exec, the parent can
  // neither stop nor run on, so it cannot fork either: it is as quiet as a
  // stopped process, and SIGKILL still ends its wait. The child is known by
  // its pinned identity, its parent and the address space it still shares.
  Result<bool> waits_for_stopped_vfork_child(const PinnedProcess& parent) {
    for (const auto& [c, pinned_child] : pinned) {
      if (c == parent.pid) continue;
      auto st = TRY(process_state_and_start_time(c, deadline));
      if (!st || st->start_time_ticks != pinned_child.start_time_ticks || st->ppid != parent.pid) continue;
      if (!proc_state_stopped(st->state)) continue;
      auto shared = processes_share_memory(parent.pid, c);
      if (shared && *shared) return true;
    }
    return false;
  }

  Status quiesce() {
    constexpr std::string_view stage = "quiescing startup worker descendants";
    for (;;) {
      bool all = true;
      for (const auto& [p, handle] : pinned) {
        TRY(deadline.check(stage));
        if (!TRY(quiet(handle))) all = false;
      }
      if (all) return ok();
      TRY(deadline.sleep_poll(stage));
    }
  }

  Status run() {
    TRY(stop_worker());
    // A pass that pins something is followed by another: the stopped
    // processes may have forked before they stopped.
    for (;;) {
      bool pinned_new = TRY(pin_pass());
      TRY(quiesce());
      if (!pinned_new) break;
    }
    TRY(PinnedGroup(pinned, deadline).kill_until_empty(deadline.deadline(), {.poll = kCleanupPollInterval}));
    if (record.containment_cgroup) {
      TRY(cleanup_recorded_cgroup_until(roots, record.id, *record.containment_cgroup,
                                        record.containment_cgroup_identity, SIGKILL, std::chrono::milliseconds(0),
                                        deadline.deadline())
              .context("empty recorded startup cgroup"));
    }
    auto after = TRY(startup_descendant_pids(pid, worker.start_time_ticks, capacity, deadline));
    for (uint32_t p : after) {
      if (!pinned.count(p)) return Error("startup worker descendant tree changed after quiescence");
    }
    TRY(signal_startup_descendant(worker, SIGKILL, deadline).context(cat("kill startup worker ", pid)));
    worker_killed = true;
    constexpr std::string_view reaping = "reaping startup worker after SIGKILL";
    for (;;) {
      TRY(deadline.check(reaping));
      auto status = TRY(child.try_wait().context(cat("reap startup worker ", pid)));
      if (status) break;
      TRY(deadline.sleep_poll(reaping));
    }
    if (containment_unproven) {
      return Error(
          "limited startup had no recorded cgroup locator; local process tree was killed but complete "
          "containment cleanup is unproven");
    }
    return ok();
  }
};

}  // namespace

Result<bool> stop_listed_startup_descendants(const PinnedProcess& worker, const std::vector<uint32_t>& listed,
                                             size_t capacity, PinnedTree& pinned, const CleanupDeadline& deadline) {
  std::vector<PinnedProcess> fresh;
  for (uint32_t p : listed) {
    if (pinned.count(p)) continue;
    if (pinned.size() + fresh.size() >= capacity) {
      return Error(cat("startup process tree exceeds safe pidfd limit of ", capacity));
    }
    auto handle = TRY(open_startup_descendant(p, deadline));
    if (handle) fresh.push_back(std::move(*handle));
  }
  if (fresh.empty()) return false;
  // Listed, then pinned: a pinned process that still lives holds its pid,
  // so it is below the worker now exactly when it was the listed one.
  auto again = TRY(startup_descendant_pids(worker.pid, worker.start_time_ticks, capacity, deadline));
  std::unordered_set<uint32_t> present(again.begin(), again.end());
  constexpr std::string_view stopping = "stopping startup worker descendants";
  bool kept = false;
  for (auto& handle : fresh) {
    if (!present.count(handle.pid)) continue;
    TRY(deadline.check(stopping));
    TRY(send_through(handle, SIGSTOP));
    uint32_t p = handle.pid;
    pinned.emplace(p, std::move(handle));
    TRY(deadline.check(stopping));
    kept = true;
  }
  return kept;
}

Status resume_stopped_startup_tree(const PinnedProcess& worker, const PinnedTree& pinned) {
  std::vector<Error> failures;
  auto worker_cont = send_through(worker, SIGCONT);
  if (worker_cont) {
    for (const auto& [p, handle] : pinned) {
      auto cont = send_through(handle, SIGCONT);
      if (cont) continue;
      auto killed = send_through(handle, SIGKILL);
      if (!killed) {
        failures.emplace_back(cat("resume startup descendant ", p, " failed (", cont.error().to_string(),
                                  "); fallback KILL failed: ", killed.error().to_string()));
      }
    }
    if (failures.empty()) return ok();
    return Error::composite(failures);
  }
  // The worker cannot run again: kill the whole stopped tree instead.
  for (const auto& [p, handle] : pinned) {
    auto killed = send_through(handle, SIGKILL);
    if (!killed) failures.emplace_back(cat("kill stopped startup descendant ", p, ": ", killed.error().to_string()));
  }
  auto killed = send_through(worker, SIGKILL);
  if (!killed) failures.emplace_back(cat("kill stopped startup worker ", worker.pid, ": ", killed.error().to_string()));
  if (failures.empty()) return ok();
  return Error::composite(failures).context(cat("resume startup worker ", worker.pid, " failed (",
                                                worker_cont.error().to_string(), "); fallback KILL also failed"));
}

Status hard_cleanup_startup_child(const ProcessRoots& roots, Child& child, uint32_t worker_pid,
                                  const std::string& record_path, const CleanupDeadline& deadline) {
  // The record.
  constexpr std::string_view reading = "reading startup containment record";
  TRY(deadline.check(reading));
  SessionRecord record = TRY(read_record(record_path).context("read startup containment record"));
  TRY(deadline.check(reading));
  if (record.worker_pid && *record.worker_pid != worker_pid) {
    return Error(cat("startup record no longer belongs to worker ", worker_pid));
  }
  bool containment_unproven =
      limits_need_cgroup(record.limits) && (!record.containment_cgroup || !record.containment_cgroup_identity);

  // Descriptor head-room for the pidfds to come.
  constexpr std::string_view preflight = "preflighting startup containment resources";
  TRY(deadline.check(preflight));
  uint64_t soft = TRY(soft_nofile_limit().context("read RLIMIT_NOFILE"));
  TRY(deadline.check(preflight));
  size_t open = TRY(count_open_descriptors(
      {"count open launcher descriptors", "enumerate open launcher descriptors", "open descriptor count overflow"},
      [&] { return deadline.check("counting open launcher descriptors"); }));
  TRY(deadline.check(preflight));
  size_t capacity = TRY(startup_descendant_capacity(soft, open));

  // Pin the worker. Its pid proves nothing once we have reaped it: then it
  // is free, and whoever holds it now is a stranger. While it is unreaped
  // the pid stays our child's, so the start time read here is the worker's.
  auto gone = [&] { return Error(cat("startup worker ", worker_pid, " exited before containment preflight")); };
  if (child.reaped()) return gone();
  auto worker = TRY(open_startup_descendant(worker_pid, deadline));
  if (!worker) return gone();
  TRY(signal_startup_descendant(*worker, 0, deadline).context("preflight pidfd signalling support"));

  TreeCleanup tree{roots, child, worker_pid, *worker, capacity, record, containment_unproven, deadline, {}};
  auto done = tree.run();
  if (!done && tree.worker_stopped && !tree.worker_killed) {
    auto resumed = resume_stopped_startup_tree(*worker, tree.pinned);
    if (resumed) {
      return std::move(done).error().context(
          "hard startup cleanup failed; resumed the pinned process tree for TERM rollback");
    }
    return std::move(done).error().context(
        cat("hard startup cleanup failed and stopped-tree recovery also failed: ", resumed.error().to_string()));
  }
  return done;
}

}  // namespace vorsa
