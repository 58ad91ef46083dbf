// What `vo kill` does once it could not ask the session's worker, and how
// it waits for a worker to end.
//
// The record the kill resolved was read before it asked; by the time the
// exchange has failed, another kill, a prune or a forget may have ended or
// removed the session, or its worker may have ended it on its own. So the
// decision is taken on the record re-read under registry.lock, never on
// the one in hand:
//  - gone: someone else removed the session, which counts as done;
//  - finished, where the kill found it live: it ended meanwhile, which
//    counts as killed; its worker is waited for (never killed) while it
//    writes its last and goes, and the record stays as it left it;
//  - finished, where the kill found it finished: its state is removed;
//  - live with a live worker whose socket is gone: the worker is stopped;
//  - live with a worker that is gone (broken): its recorded containment is
//    emptied and the record marked failed; without a recorded cgroup or
//    proof of emptiness, it is removed when every process of it is
//    provably gone (abandoned_session.hpp), else nothing is claimed.
// A finished session without proof of emptiness and without a cgroup gets
// the same proof before its state is removed.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"

namespace vorsa {

// The record's worker as pin_recorded_worker gives it: pinned before it is
// asked, so that a wait for its end concerns exactly that process.
using PinnedWorker = Result<std::optional<PinnedProcess>>;

// Whether the pinned worker has exited by `deadline`; a zombie has, its
// final record written. A worker whose identity could not be proven cannot
// be waited for.
Result<bool> worker_ended(const SessionRecord& record, const PinnedWorker& worker, Deadline deadline);

// "worker pid {pid} of session {id} {state} but did not end within {waited}".
Error worker_did_not_end(const SessionRecord& record, std::string_view state, std::chrono::milliseconds waited);

// The kill as asked, and how long it may take.
struct KillRequest {
  int signal = SIGTERM;
  uint64_t grace_ms = 0;
  Deadline deadline;                   // for the worker's end after the answer
  std::chrono::milliseconds waited{};  // the whole wait, for messages
};

enum class KillRecovery {
  removed_meanwhile,    // another removal took the session
  ended_meanwhile,      // its worker ended it while it was asked
  removed_finished,     // a finished session's state was removed
  stopped_and_removed,  // an unreachable worker was stopped; its containment was proven empty
  stopped_and_cleaned,  // an unreachable worker was stopped, its cgroup emptied, the record marked failed
  marked_broken,        // a broken session's containment emptied, the record marked failed
  removed_abandoned,    // a broken session whose processes are provably all gone was removed
};

struct KillRecoveryResult {
  KillRecovery outcome = KillRecovery::removed_meanwhile;
  SessionRecord record;  // the record decided on (the resolved one when removed meanwhile)
  std::string checked;   // removed_abandoned: what was checked (unproven_remnants)
};

// After the kill exchange with the worker of `resolved` failed with
// `exchange_error`: recovers as above. A live worker that still serves its
// socket may just be slow: the exchange's error is the answer then. A
// session whose processes cannot be proven gone is refused with what is not
// known and what the user can do.
Result<KillRecoveryResult> recover_unreachable_session(const Paths& paths, const ProcessRoots& roots,
                                                       const SessionRecord& resolved, const PinnedWorker& worker,
                                                       const KillRequest& request, Error exchange_error);

}  // namespace vorsa
