// Finding the native log of a session's agent, and remembering it.
//
// The agent programs choose where they write; the system never tells them.
// claude writes under its configuration directory, one directory per
// working directory; codex somewhere below its sessions tree, naming the
// working directory in the file's first record; grok one directory per
// working directory, one subdirectory per conversation. Only logs modified
// since shortly before the session was created qualify.
//
// transcript.json, in the session's state directory, binds the session to
// the log first found. Written with atomic_write_json (pretty, keys in byte
// order, final newline, mode 0600):
//
//   engine_session_id  string, optional  the agent's own id of the conversation
//   path               string            the log file
//
// Read back leniently: other keys are ignored, a null id is absent, and the
// positional form [path, engine_session_id] is accepted too. A binding is
// used for as long as its file exists, even when the agent has since
// started newer logs in the same place.
//
// Several sessions of one engine may share a working directory, and so the
// place their agents write to; a log found there may be another session's,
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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct TranscriptBind {
  std::string path;
  std::optional<std::string> engine_session_id;

  bool operator==(const TranscriptBind&) const = default;
};

// Logs modified before this (5 s before the session's creation) are
// another session's.
uint64_t transcript_time_threshold(uint64_t created_at_ms);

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
Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path,
                                          const std::vector<TranscriptPeer>& peers);
// The same for a session with no peers.
Result<TranscriptBind> resolve_transcript(const SessionRecord& session, const std::string& binding_path);

// transcript.json in the session's state directory.
std::string transcript_binding_path(const Paths& paths, const Uuid& id);
// Every other session of the registry; entries that cannot be read are
// passed over.
Result<std::vector<TranscriptPeer>> transcript_peers(const Paths& paths, const Uuid& self);

// The newest qualifying log of the engine ("claude", "codex", "grok"); none
// for any other engine or when nothing qualifies. `env` is the session's
// recorded launch environment.
std::optional<std::string> locate_transcript(std::string_view engine, const std::string& cwd, uint64_t created_at_ms,
                                             const std::map<std::string, std::string>& env);
std::optional<std::string> locate_claude_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                    const std::map<std::string, std::string>& env);
std::optional<std::string> locate_codex_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                   const std::map<std::string, std::string>& env);
std::optional<std::string> locate_grok_transcript(const std::string& cwd, uint64_t created_at_ms,
                                                  const std::map<std::string, std::string>& env);

// Modification time in milliseconds since the epoch, links followed; none
// when it cannot be read or lies before the epoch.
std::optional<uint64_t> file_mtime_ms(const std::string& path);

// The directory name claude gives a working directory ("/home/u/my.proj"
// is "-home-u-my-proj"), and the one grok gives it (percent-encoded).
std::string claude_project_name(const std::string& cwd);
std::string grok_cwd_name(const std::string& cwd);

}  // namespace vorsa
