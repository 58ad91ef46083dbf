// Whether a session that nobody will end any more has any process left.
//
// A start killed outright between its first record and its worker's
// spawn leaves a record in phase `starting` that no worker will ever take
// over; a worker killed outright leaves one in phase `running` (or
// `exiting`) that nobody will finish, and a worker that died before it
// could prove its containment empty leaves a finished record without that
// proof. Such a session is cleaned up like an ended one exactly when
// nothing that can be looked at shows a process of it:
//
//  - No worker recorded its pid. A worker records its pid before it makes
//    a cgroup or starts anything, so nothing of the session ever ran, once
//    it is sure that no start of it is under way (its start lock is free)
//    and that no worker that has not recorded its pid yet can still go on
//    (the caller holds its worker.lock, which a worker takes before it
//    records anything and keeps for life).
//  - Or the recorded worker is gone, so is the recorded workload (or its
//    pid now names another process), the recorded cgroup (when there is
//    one) has no member, and /proc shows no process of the session
//    (scan_session_identity): none of the session's user carries the
//    session's identity in its environment, which every process of the
//    workload inherits (a process of another user may name any session
//    there), and none runs in the workload's session or process group,
//    which every descendant of the workload stays in unless it makes a
//    session of its own. Nothing else holds the session's processes once
//    its worker, their subreaper, is gone. A process of the session's user
//    whose environment cannot be read counts as one, unless it started
//    before the recorded worker (recorded_worker_start_ticks), from which
//    all of them descend; so does a scan that new processes of the session
//    kept from settling.
//
// Without a cgroup this is all that can be seen: a process that made a
// session of its own and was started without the identity (a daemon
// started with `env -u VORSA_SESSION_ID setsid ...`) is not found, nor
// one that left the workload's session and runs as another user. So the
// messages say what was checked, never that no process of it is left, and
// only an empty cgroup counts as proof.
//
// Anything else that cannot be ruled out is named, in plain words, as what
// keeps the proof from holding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Under registry.lock, and with the session's worker.lock held when the
// record names no worker pid (both the caller's). Never fails: a look that
// fails is one more thing not known.
struct RemnantCheck {
  // None when every process of the record's session is gone as far as it
  // can be seen; else what is not known, in words that follow "it cannot
  // be proven that no process of it is left: ", parts joined by "; ".
  std::optional<std::string> unknown;
  // What was checked, in words that follow "and" after what is gone: "no
  // worker of it ever started", or "[its cgroup is empty and ]no process
  // of its user carrying its identity[ or in its workload's session] is
  // left".
  std::string checked;
  // Whether a start of it is under way (its start lock is held): a
  // session being started, not one that nobody will end.
  bool start_under_way = false;
  // Whether what was checked proves that no process of it is left: its
  // recorded cgroup is empty (or gone). A look at /proc that found nothing
  // proves nothing: a process that left the workload's session and dropped
  // the identity is not seen there.
  bool proven = false;
};
RemnantCheck unproven_remnants(const Paths& paths, const ProcessRoots& roots, const SessionRecord& record);

// Why a session that nobody will end any more is kept, and what removes
// it, given what keeps it from being proven empty (`unknown`): the refusal
// of `vo kill` and the word of `vo prune` about it. `contained`: a cgroup of
// it is recorded, which `vo kill` empties.
Error unremovable_session(const Uuid& id, bool contained, std::string_view unknown);

}  // namespace vorsa
