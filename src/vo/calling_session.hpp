// The session a command runs in, for commands an agent calls on itself
// (`whoami`, `state-report`): VORSA_SESSION_ID of this process, else of the
// nearest ancestor that has it when that ancestor's state root is this
// process's (discover_session_id), and that session's record.
#pragma once

#include <optional>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// None outside a session. The record is read from its session.json as it
// is; a session whose record cannot be read fails with "session {id} (from
// VORSA_SESSION_ID) has no persisted record" over the read error.
Result<std::optional<SessionRecord>> calling_session(const Paths& paths);

}  // namespace vorsa
