// Which native log is a session's transcript, and remembering it.
//
// The agents write where they choose (log_engines.hpp); the session's
// binding (transcript.json, lib/session/transcript_binding.hpp) remembers
// the log found that is the session's own (transcript_ownership.hpp).
//
// Without a binding, the session's rivals are the other sessions whose
// agents write where its agent does: those of the registry (asked for their
// records at most kMaxAskedAtOnce at once, so that workers that do not
// answer cost one time-out for each round) and the removed ones, by their
// traces. Every log at the place is read, for which prompt an entry
// accounts for depends on all of them. A log that another session's binding
// names is no candidate; of the others, the newest that is the session's
// own on evidence is bound. Only where none is and none is undecided, the
// newest that is its own by time alone (a log with no prompt yet, or a
// session that keeps no record) is bound, marked so. A log that may be
// another session's is never shown as this one's: when some could not be
// told apart, resolving fails and names the sessions they may belong to;
// when none is the session's, it says how many logs there are and why.
//
// A binding on evidence stays until another session provably owns its log
// (it has evidence for it and the session's own record says no); checking
// that needs only the session's own record while it says yes. One thing
// replaces it: a newer log whose prompts were entered into the session
// after the bound log's last (the agent began a new conversation, as
// claude's /clear does), that is the session's own on evidence. A binding
// on time alone gives way to a log that is the session's own on evidence.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/session/transcript_binding.hpp"

namespace vorsa {

// The bound log, or the newest log located now that is the session's own,
// with the agent's session id taken from its first lines, recorded in
// `binding_path` (a failed write is ignored: the next call locates again).
// Fails when the session has no log of its own yet (not_found), and when
// its log cannot be told from those of the sessions that write where it
// does, naming those sessions.
Result<TranscriptBind> resolve_transcript(const Paths& paths, const SessionRecord& session,
                                          const std::string& binding_path);

}  // namespace vorsa
