/*
 * Keeps what a start-up has created so far (the record, the cgroup, the slot with the workload's
 * handle) and undoes it unless disarm is called first. The start-up hands each piece over as it
 * goes, through write_record, create_cgroup and track_workload. rollback and the destructor both
 * end in cleanup, which runs once. Its steps append to a shared list of problems rather than
 * stopping at the first, and that list decides what the record says and whether the runtime
 * directory goes.
 */
#include "worker/startup_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include "lib/process/containment.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/proc.hpp"
#include "worker/control_socket.hpp"
#include "worker/worker_log.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {

WorkerStartupGuard::WorkerStartupGuard(const Paths& paths, const SessionRecord& record)
    : record_(record),
      record_path_(paths.record(record.id)),
      runtime_dir_(paths.runtime_session(record.id)),
      socket_path_(paths.socket(record.id)) {}

WorkerStartupGuard::~WorkerStartupGuard() { cleanup("worker startup aborted before commit"); }

Status WorkerStartupGuard::write_record(const SessionRecord& record) {
  // Kept before the write, so if the write fails a rollback still starts from the newer record,
  // such as one that already carries the workload's pid.
  record_ = record;
  return write_session_record(record_path_, record_);
}

Result<std::optional<Cgroup>> WorkerStartupGuard::create_cgroup(const ProcessRoots& roots) {
  // On failure TRY returns before the assignment: cgroup_ stays empty while scope_spawned_ may
  // already be true, the pair prove_empty looks for.
  cgroup_ = TRY(Cgroup::create(roots, record_.id, record_.limits, &scope_spawned_));
  return cgroup_;
}

std::shared_ptr<ChildSlot> WorkerStartupGuard::track_workload() {
  workload_ = std::make_shared<ChildSlot>();
  return workload_;
}

void WorkerStartupGuard::rollback(const Error& error) { cleanup(error.to_string()); }

void WorkerStartupGuard::disarm() {
  armed_ = false;
  // Only this share goes; the child waiter's share keeps the slot and its handle alive.
  workload_.reset();
  cgroup_.reset();
}

void WorkerStartupGuard::cleanup(const std::string& reason) {
  if (!armed_) return;
  // Cleared before the steps, so the destructor that follows a rollback does nothing.
  armed_ = false;
  std::vector<Error> problems;
  // One deadline for the kill and both proofs: if the kill takes 1.5 s of the 2 s, the proofs
  // share the remaining 0.5 s.
  const Deadline deadline = Deadline::after(kStartupCleanupTimeout);
  kill_started(deadline, problems);
  reap_workload_leader(problems);
  prove_empty(deadline, problems);
  if (!record_failure(reason, problems)) return;  // nothing is removed: it stays as evidence
  if (problems.empty()) remove_runtime();
}

void WorkerStartupGuard::kill_started(const Deadline& deadline, std::vector<Error>& problems) {
  const auto containment = session_containment(cgroup_, own_pid());
  if (auto st = containment->kill(deadline); !st) {
    problems.push_back(std::move(st).error().context(cat("kill startup ", containment->noun())));
  }
}

void WorkerStartupGuard::reap_workload_leader(std::vector<Error>& problems) {
  if (!workload_) return;
  std::optional<Child> leader = workload_->take();
  if (!leader) return;
  // A failed kill does not count when the handle is already reaped, as the leader is then gone.
  if (auto st = leader->kill(SIGKILL); !st && !leader->reaped()) {
    problems.push_back(std::move(st).error().context("kill startup workload leader"));
  }
  if (auto st = leader->wait(); !st) {
    problems.push_back(std::move(st).error().context("reap startup workload leader"));
  }
}

// What was adopted is reaped and the tree proven empty, then the cgroup.
void WorkerStartupGuard::prove_empty(const Deadline& deadline, std::vector<Error>& problems) {
  // A killed child stays a zombie until it is waited for, hence the reap given as after_kill.
  auto reap = [] { return reap_adopted_orphans().context("reap startup descendants"); };
  if (auto st = ProcessTree(own_pid()).kill_until_empty(deadline, {.kill = "kill remaining startup descendants",
                                                                   .inspect = "inspect startup descendants",
                                                                   .timeout = "proving startup descendants empty",
                                                                   .after_kill = reap});
      !st) {
    problems.push_back(std::move(st).error());
  }
  if (cgroup_) {
    if (auto st = cgroup_->kill_until_empty(deadline, {.kill = "kill startup cgroup",
                                                       .inspect = "inspect startup cgroup",
                                                       .timeout = "proving startup cgroup empty"});
        !st) {
      problems.push_back(std::move(st).error());
    }
  }
  // With no cgroup to inspect, emptiness cannot be shown, so this counts as a problem and the
  // runtime directory stays.
  if (scope_spawned_ && !cgroup_) {
    problems.emplace_back("cgroup setup spawned a helper but no authoritative locator was recorded");
  }
}

bool WorkerStartupGuard::record_failure(const std::string& reason, const std::vector<Error>& problems) {
  const bool empty = problems.empty();
  record_.phase = Phase::failed;
  record_.containment_empty = empty;
  if (empty) {
    record_.error = reason;
  } else {
    record_.error = cat(reason, "; containment cleanup unproven: ", Error::composite_text(problems));
  }
  record_.updated_at_ms = now_ms();
  if (auto st = write_session_record(record_path_, record_); !st) {
    report_worker_failure("persist startup rollback", st.error());
    return false;
  }
  return true;
}

void WorkerStartupGuard::remove_runtime() {
  if (cgroup_) cgroup_->cleanup();
  withdraw_control_socket(socket_path_);
  remove_runtime_session_dir(runtime_dir_);
}

}  // namespace vorsa
