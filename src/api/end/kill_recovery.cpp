#include "api/end/kill_recovery.hpp"

#include "api/end/abandoned_session.hpp"
#include "api/end/session_removal.hpp"
#include "api/end/stale_worker.hpp"
#include "lib/base/display.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// A session that nobody will end any more and that has neither a recorded
// cgroup nor proof of emptiness: removed when every process of it is
// provably gone, else refused with what is not known.
Result<KillRecoveryResult> remove_abandoned(const Paths& paths, const ProcessRoots& roots, const SessionRecord& record,
                                            KillRecovery removed) {
  const AbandonedRemoval removal = TRY(remove_abandoned_session(paths, roots, record.id));
  switch (removal.outcome) {
    case AbandonedRemoval::Outcome::removed:
      return KillRecoveryResult{removed, *removal.record, removal.checked};
    case AbandonedRemoval::Outcome::removed_meanwhile:
      return KillRecoveryResult{KillRecovery::removed_meanwhile, record, {}};
    case AbandonedRemoval::Outcome::kept:
      break;
  }
  return unremovable_session(record.id, false, removal.unknown);
}

// A session whose worker is gone: with neither a recorded cgroup nor proof
// of emptiness it is removed as abandoned (reported as `abandoned`) once
// every process of it is provably gone; else its containment is recovered,
// then `last_step` runs (reported as `done`).
template <typename LastStep>
Result<KillRecoveryResult> recover_workerless(const Paths& paths, const ProcessRoots& roots,
                                              const SessionRecord& record, const KillRequest& request,
                                              KillRecovery abandoned, KillRecovery done, LastStep&& last_step) {
  if (!containment_proven_empty(record) && !record.containment_cgroup) {
    return remove_abandoned(paths, roots, record, abandoned);
  }
  TRY(recover_broken_containment(roots, record, request.signal, request.grace_ms));
  TRY(last_step());
  return KillRecoveryResult{done, record, {}};
}

// The worker is alive but its socket is gone: it is stopped, and what the
// record says it leaves is cleaned up.
Result<KillRecoveryResult> stop_unreachable_worker(const Paths& paths, const ProcessRoots& roots,
                                                   const SessionRecord& record, const KillRequest& request) {
  const bool proven_empty = containment_proven_empty(record);
  TRY(check_unreachable_worker_stoppable(roots, record));
  TRY(force_kill_stale_worker(record));
  if (proven_empty) {
    TRY(remove_session_state(paths, record.id).context(remove_stale_session_label(record.id)));
    return KillRecoveryResult{KillRecovery::stopped_and_removed, record, {}};
  }
  TRY(recover_broken_containment(roots, record, request.signal, request.grace_ms));
  TRY(mark_broken_workload_killed(paths, record));
  return KillRecoveryResult{KillRecovery::stopped_and_cleaned, record, {}};
}

}  // namespace

Result<bool> worker_ended(const SessionRecord& record, const PinnedWorker& worker, Deadline deadline) {
  if (!worker) {
    Error unproven = worker.error();
    return std::move(unproven).context(cat("cannot wait for worker pid ", record.worker_pid.value_or(0), " of session ",
                                           record.id.to_string(), " to end"));
  }
  if (!*worker) return true;
  return (*worker)->wait_exited(deadline).context(cat("wait for worker pid ", (*worker)->pid));
}

Error worker_did_not_end(const SessionRecord& record, std::string_view state, std::chrono::milliseconds waited) {
  return Error(cat("worker pid ", record.worker_pid.value_or(0), " of session ", record.id.to_string(), " ", state,
                   " but did not end within ", wait_duration(waited)),
               ErrorKind::timed_out);
}

Result<KillRecoveryResult> recover_unreachable_session(const Paths& paths, const ProcessRoots& roots,
                                                       const SessionRecord& resolved, const PinnedWorker& worker,
                                                       const KillRequest& request, Error exchange_error) {
  const std::optional<SessionRecord> current = TRY(reread_session(paths, resolved.id));
  // Removed meanwhile: a finished one as this kill would have removed it.
  if (!current) {
    return KillRecoveryResult{
        phase_is_finished(resolved.phase) ? KillRecovery::removed_finished : KillRecovery::removed_meanwhile,
        resolved,
        {}};
  }
  const SessionRecord& record = *current;

  if (phase_is_finished(record.phase)) {
    // A worker that has written its final record is in its orderly end:
    // it is waited for, never killed, so that nothing it still writes can
    // land after what comes next.
    if (record.worker_alive()) {
      // The worker pinned before the kill asked, unless another one has
      // recorded itself since.
      const bool ended = TRY(record.worker_pid == resolved.worker_pid
                                 ? worker_ended(record, worker, request.deadline)
                                 : worker_ended(record, pin_recorded_worker(record), request.deadline));
      if (!ended) return worker_did_not_end(record, "is ending", request.waited);
    }
    // Found live, ended since: what the kill asked for has happened, and
    // the record stays as its worker left it.
    if (phase_is_live(resolved.phase)) return KillRecoveryResult{KillRecovery::ended_meanwhile, record, {}};
    return recover_workerless(
        paths, roots, record, request, KillRecovery::removed_finished, KillRecovery::removed_finished, [&] {
          return remove_session_state(paths, record.id).context(cat("remove finished session ", record.id.to_string()));
        });
  }

  if (record.worker_alive()) {
    // A worker that still serves its socket may just be slow: leave it be.
    if (path_exists(record.socket_path)) return exchange_error;
    return stop_unreachable_worker(paths, roots, record, request);
  }

  // Broken: the worker is gone without having recorded the workload's end.
  return recover_workerless(paths, roots, record, request, KillRecovery::removed_abandoned, KillRecovery::marked_broken,
                            [&] { return mark_broken_workload_killed(paths, record); });
}

}  // namespace vorsa
