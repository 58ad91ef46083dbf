// Which native log is a session's transcript, and remembering it.
//
// The agents write where they choose (log_engines.hpp); the session's
// binding (transcript.json, transcript_binding.hpp) remembers the log first
// found that is the session's own on evidence (transcript_ownership.hpp).
// A binding stays for as long as its file exists and no contrary evidence
// comes (a turn of the log provably never entered into the session), even
// when the agent has since started newer logs in the same place; checking
// that needs only the session's own record, no other session and no output.
//
// Without a binding, the session's rivals are the other sessions whose
// agents write where its agent does: those of the registry (asked for their
// records all at once, so that workers that do not answer cost one time-out
// in all) and the removed ones, by their traces. A log that another
// session's binding names is no candidate; of the others, the newest that
// is the session's own is bound. A log that may be another session's is
// never shown as this one's: when no candidate is the session's own and
// some could not be told apart, resolving fails and names the sessions they
// may belong to.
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
