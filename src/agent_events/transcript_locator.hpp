// Which native log is a session's transcript, and remembering it.
//
// The agents write where they choose (log_places.hpp); the session's
// binding (transcript.json, transcript_binding.hpp) remembers the log first
// found. A binding is used for as long as its file exists and the evidence
// that made it holds, even when the agent has since started newer logs in
// the same place; one that later evidence contradicts is dropped.
//
// Several sessions of one engine may share a working directory, and so the
// place their agents write to (sessions removed since included, by their
// traces); a log found there may be another session's,
// and a log born before the session was created (a predecessor's, say) is
// not its own without proof. A log that another session's binding names is
// no candidate; of the others, a log is bound only when it is the session's
// own on evidence (transcript_ownership.hpp). A log that may be another
// session's is never shown as this one's: when no candidate is the
// session's own and some could not be told apart, resolving fails and
// names the sessions they may belong to. A log that two bindings name
// (left from earlier versions) counts as nobody's, and both sessions as
// unbound, until one is settled elsewhere.
#pragma once

#include <string>
#include <vector>

#include "agent_events/transcript_binding.hpp"
#include "api/session_trace.hpp"
#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Another session of the registry, and where its binding lies.
struct TranscriptPeer {
  SessionRecord session;
  std::string binding_path;
};

// The bound log when transcript.json names one that is still a regular
// file and no peer's binding names it too; otherwise the newest log located
// now that is the session's own, with the agent's session id taken from its
// first lines, recorded in `binding_path` (a failed write is ignored: the
// next call locates again). Fails when the session has no log of its own
// yet (not_found), and when its log cannot be told from those of the peers
// that share its working directory, naming those peers.
// `gone`: the traces of removed sessions, rivals for the logs born while
// they ran.
Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path,
                                          const std::vector<TranscriptPeer>& peers = {},
                                          const std::vector<SessionTrace>& gone = {});

// Every other session of the registry; entries that cannot be read are
// passed over.
Result<std::vector<TranscriptPeer>> transcript_peers(const Paths& paths, const Uuid& self);

}  // namespace vorsa
