// `vo kill` of one session: the worker is asked to signal its workload and
// clean up, and the kill returns only once that worker has ended, so that
// whatever comes next (a start of the same workspace and tag, a second
// kill) finds a finished session, not a worker still writing its last
// record. A worker that cannot be asked is recovered from
// (kill_recovery.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/end/kill_recovery.hpp"
#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// How much longer than the grace a kill waits for its answer and for the
// worker's end after it: the worker kills what outlived the grace within
// 2 s, answers then, and ends.
inline constexpr std::chrono::milliseconds kKillAnswerMargin{3000};

// Kills the session of `record` (as resolved) with `signal` and a grace of
// `grace_ms` (at most the kill grace's maximum). None when its worker
// answered and ended within the grace plus kKillAnswerMargin; else what the
// recovery from an unreachable worker did. Errors: the grace's, the
// worker's that answered but did not end in time ("worker pid {pid} of
// session {id} answered the kill but did not end within {waited}"), and the
// recovery's.
Result<std::optional<KillRecoveryResult>> kill_session(const Paths& paths, const ProcessRoots& roots,
                                                       const SessionRecord& record, int signal, uint64_t grace_ms);

}  // namespace vorsa
