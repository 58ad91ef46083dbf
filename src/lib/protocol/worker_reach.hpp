// Whether a session's worker can be asked at all, said before asking it:
// a session that has ended, whose worker is gone, or whose control socket
// has vanished is named as such, with what to do, instead of being met with
// a failed connect.
#pragma once

#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Ok when the session's worker can be reached; otherwise one sentence saying
// why not and what to do. The record in hand is checked first: its phase,
// its worker's liveness, the socket. When a check fails, the record is read
// again from its file and checked once more, so that a session whose
// worker ended after the copy was read is told as ended, not broken.
Status check_worker_reachable(const SessionRecord& record);

}  // namespace vorsa
