// transcript.json: the log a session is bound to.
//
// It lies in the session's state directory and binds the session to the
// log found that is its own (agent_events/transcript_locator.hpp). Written
// with atomic_write_json (pretty, keys in byte order, final newline, mode
// 0600):
//
//   engine_session_id  string, optional  the agent's own id of the conversation
//   path               string            the log file
//   time_only          bool, optional    true when the log was bound on time
//                                        alone (it held no prompt yet); left
//                                        out otherwise
//
// Read back leniently: other keys are ignored, a null id is absent, and the
// positional form [path, engine_session_id] is accepted too. This is the
// one reader of the file: the trace a removed session leaves names the log
// through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

struct TranscriptBind {
  std::string path;
  std::optional<std::string> engine_session_id;
  bool time_only = false;

  bool operator==(const TranscriptBind&) const = default;
};

inline constexpr std::string_view kTranscriptBindingFileName = "transcript.json";

// transcript.json in the session's state directory.
std::string transcript_binding_path(const Paths& paths, const Uuid& id);

// The binding at `path`; none when it is missing, unreadable or not a
// binding.
std::optional<TranscriptBind> read_transcript_binding(const std::string& path);

// Replaces the binding at `path`, only while its session directory still
// exists (not_found when it is gone).
Status write_transcript_binding(const std::string& path, const TranscriptBind& bind);

}  // namespace vorsa
