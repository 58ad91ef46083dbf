// How a session ended, told to the command that started it and found it
// ended (an agent that fails at once, as one that is not logged in does):
// its exit as its record has it, and the last lines of output it left, so
// that the agent's own words reach the user.
#pragma once

#include <string>

#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

inline constexpr size_t kEndedSessionLines = 10;

// "session {id} exited with code {n}", "... was killed by signal {n}
// (SIG{NAME})", "... failed: {error}" or "... ended"; then ", and its last
// lines of output were:" and up to kEndedSessionLines of the screen it left
// (screen.txt, blank lines at either end left out), each on a line of its
// own, indented, controls made visible; or " and wrote no output"; or,
// when the screen cannot be read, "; `vo capture {id}` shows its output".
// `record` is the session's final record. The worker writes the screen
// just after it: it is waited for to end, for at most a second.
std::string describe_ended_session(const Paths& paths, const SessionRecord& record);

}  // namespace vorsa
