// What `vo kill` does to the processes of a session whose worker cannot be
// asked: stop the recorded worker itself, and empty the recorded cgroup.
// This is the client's only use of process pinning and of containment.
//
// Nothing here touches the session's files; the caller removes or rewrites
// them afterwards (session_removal.hpp), and only once the worker is known
// to be gone, so that a dying worker's last record write can never land
// after them.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// How long a SIGKILLed worker may take to end.
inline constexpr std::chrono::milliseconds kKilledWorkerExitTimeout{2000};

// Whether an alive but unreachable worker may be stopped: yes when its
// containment is proven empty, or when its recorded cgroup is a valid
// locator of the session's own scope; without one there would be no way to
// find what the workload left behind.
Status check_unreachable_worker_stoppable(const ProcessRoots& roots, const SessionRecord& record);

// SIGKILL to the recorded worker once its identity is proven, then a wait
// on its pidfd, bounded by kKilledWorkerExitTimeout, until it has ended.
// Errors under "force-kill unreachable worker".
Status force_kill_stale_worker(const SessionRecord& record);

// Empties the recorded cgroup of a session whose worker is gone: `sig`,
// up to `grace_ms` to end, then SIGKILL, proven within grace + 2 s. Nothing
// to do when the containment is proven empty; refused when no cgroup is
// recorded, since nothing could then be claimed.
Status recover_broken_containment(const ProcessRoots& roots, const SessionRecord& record, int sig, uint64_t grace_ms);

}  // namespace vorsa
