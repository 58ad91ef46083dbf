// What became of a session whose worker could not be asked: it may have
// been removed or have ended since it was resolved, which says more than
// the failed exchange.
#pragma once

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// What became of the session of `resolved` once asking its worker failed
// with `failure`: "session {id} was removed meanwhile" when its record is
// gone, "session {id} ended meanwhile ({phase})" when it was live as
// resolved and is finished now; else `failure` unchanged (so too when the
// record cannot be re-read).
Error explain_unreachable(const Paths& paths, const SessionRecord& resolved, Error failure);

}  // namespace vorsa
