// What the engines' log readers (claude.cpp, codex.cpp, grok.cpp, reached
// through the table of agent_events/engine_readers.hpp) share: reading
// members of a record that may hold anything, building events, and finding
// the log files of a place; and each reader's own functions.
//
// Nothing here fails: a missing member, or one of an unexpected JSON type,
// reads as none.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_events/log_places.hpp"
#include "agent_events/unified_event.hpp"

namespace vorsa::engine_log {

using Json = nlohmann::json;

// Member `key` of `v`; null when `v` is not an object or has no such member.
const Json* member(const Json* v, std::string_view key);

template <typename... Keys>
const Json* member(const Json* v, std::string_view key, Keys... rest) {
  return member(member(v, key), rest...);
}

// The text of a string value; null for anything else.
const std::string* text(const Json* v);
bool text_is(const Json* v, std::string_view expected);
const std::string* non_empty_text(const Json* v);

std::string compact(const Json& v);

// A tool's input or output value: a string as it is, any other present value
// as its compact JSON text, a missing one as none.
std::optional<std::string> text_or_json(const Json* v);

UnifiedEvent ev(std::string_view kind, std::string_view engine);
UnifiedEvent message(std::string_view engine, std::string role, std::string content);

// Sets map[key] to v.key when that is an integer that fits 64 signed bits.
void int_meta(Json& map, const char* key, const Json* v);

// Whether a user-role text is one the agent writes itself rather than a
// prompt: wholly made of tagged elements ("<name ...>...</name>", blanks
// between and around them), or one bracketed marker ("[Request interrupted
// by user]", no other "]" in it). The agents wrap what they add to a conversation so, and a
// person hardly ever types a whole prompt so: a wrapper that no reader
// names is still the agent's, and costs no session its log.
bool agent_text(std::string_view text);

// The record's own time where it writes it as text ("timestamp").
std::string text_timestamp(const Json& record);

// The extension is what follows the last "." of a name that does not start
// with it ("a.jsonl" has one, ".jsonl" has none).
bool has_jsonl_extension(std::string_view name);

// A regular file (links followed) modified at `threshold` or later.
std::optional<LogCandidate> qualifying_file(const std::string& path, uint64_t threshold);

// The logs of the session's time among the entries of `dir`, each entry
// standing for the file that `log_of` names for its name (none: not a log).
// A directory that cannot be listed whole has none.
std::vector<LogCandidate> entry_logs(const std::string& dir, uint64_t created_at_ms,
                                     const std::function<std::optional<std::string>(const std::string&)>& log_of);

namespace claude {
void translate(std::string_view engine, const Json& record, std::vector<UnifiedEvent>& out);
void prompts(const Json& record, std::vector<std::string>& out);
std::optional<std::string> session_id(const Json& record);
std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms);
}  // namespace claude

namespace codex {
void translate(std::string_view engine, const Json& record, std::vector<UnifiedEvent>& out);
void prompts(const Json& record, std::vector<std::string>& out);
std::optional<std::string> session_id(const Json& record);
std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms);
}  // namespace codex

namespace grok {
void translate(std::string_view engine, const Json& record, std::vector<UnifiedEvent>& out);
void prompts(const Json& record, std::vector<std::string>& out);
std::optional<std::string> session_id(const Json& record);
std::string timestamp(const Json& record);
std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms);
}  // namespace grok

}  // namespace vorsa::engine_log
