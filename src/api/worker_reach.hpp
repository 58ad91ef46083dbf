// Whether a session's worker can be asked at all, said before asking it:
// a session that has ended, whose worker is gone, or whose control socket
// has vanished is named as such, with what to do, instead of being met with
// a failed connect.
#pragma once

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Ok when the session's worker can be reached; otherwise one sentence saying
// why not and what to do.
Status check_attachable(const SessionRecord& record);

// What became of the session of `resolved` once asking its worker failed
// with `failure`: "session {id} was removed meanwhile" when its record is
// gone, "session {id} ended meanwhile ({phase})" when it was live as
// resolved and is finished now; else `failure` unchanged (so too when the
// record cannot be re-read).
Error explain_unreachable(const Paths& paths, const SessionRecord& resolved, Error failure);

}  // namespace vorsa
