/*
 * Works from the session record alone, in the order check, kill, recover. The check turns a kill
 * down before any signal is sent, the kill ends the worker through a pidfd, and the recovery
 * signals what is left in the recorded cgroup. No state is kept between the calls, so the check
 * and the recovery each test the record again.
 */
#include "api/end/stale_worker.hpp"

#include <signal.h>

#include "api/end/session_removal.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

namespace {

Status kill_and_wait(const SessionRecord& record) {
  auto pinned = TRY(pin_recorded_worker(record));
  // Nothing pinned means no worker to signal, which counts as success. A failure to pin is an
  // error instead and leaves through TRY above.
  if (!pinned) return ok();
  // The clock starts before the signal, so time spent sending it counts against the 2000 ms.
  const Deadline deadline = Deadline::after(kKilledWorkerExitTimeout);
  TRY(pinned->signal(SIGKILL).context(cat("signal worker pid ", pinned->pid, " through pidfd")));
  // Ended, a zombie included.
  if (TRY(pinned->wait_exited(deadline).context(cat("wait for worker pid ", pinned->pid)))) return ok();
  return timed_out(cat("waiting for worker pid ", pinned->pid, " to end after SIGKILL"));
}

}  // namespace

Status check_unreachable_worker_stoppable(const ProcessRoots& roots, const SessionRecord& record) {
  // Tested before the cgroup: a record without one is still fine when its containment is proven
  // empty.
  if (containment_proven_empty(record)) return ok();
  if (!record.containment_cgroup) {
    return Error(cat("session ", record.id.to_string(),
                     " has no authoritative containment locator; refusing to stop its worker or remove runtime "
                     "evidence"));
  }
  return validate_recorded_cgroup_locator(roots, record.id, *record.containment_cgroup,
                                          record.containment_cgroup_identity)
      .context("validate recorded cgroup before stopping unreachable worker");
}

Status force_kill_stale_worker(const SessionRecord& record) {
  return kill_and_wait(record).context("force-kill unreachable worker");
}

Status recover_broken_containment(const ProcessRoots& roots, const SessionRecord& record, int sig, uint64_t grace_ms) {
  // Converted first, so a grace_ms that kill_grace_duration rejects fails even when there is
  // nothing to empty.
  const auto grace = TRY(kill_grace_duration(grace_ms));
  if (containment_proven_empty(record)) return ok();
  if (!record.containment_cgroup) {
    return Error(cat("session ", record.id.to_string(),
                     " has no authoritative containment locator; refusing to claim cleanup or remove its runtime "
                     "evidence"));
  }
  return cleanup_recorded_cgroup(roots, record.id, *record.containment_cgroup, record.containment_cgroup_identity, sig,
                                 grace)
      .context("recover recorded cgroup containment");
}

}  // namespace vorsa
