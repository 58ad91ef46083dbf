// grok's log: one directory per conversation in its place, each holding
// updates.jsonl. Its records write their time as a number, or only in
// their metadata; its events carry its own name.
#include <cstdint>

#include "agent_events/engines/engine_log.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/path.hpp"
#include "lib/session/timing.hpp"

namespace vorsa::engine_log::grok {

namespace {

// The content may be a bare string or an object with a "text" member. An empty string counts as no
// text in both shapes, so an empty chunk makes no event and no prompt.
std::optional<std::string> chunk_text(const Json* u) {
  const Json* content = member(u, "content");
  if (const std::string* t = non_empty_text(content)) return *t;
  if (const std::string* t = non_empty_text(member(content, "text"))) return *t;
  return std::nullopt;
}

// An item may hold its block under "content" or be the block itself, so
// [{"content":{"text":"a"}},{"text":"b"}] gives "a" and "b" on two lines. Items without text are
// skipped, and "rawOutput" is consulted only when no item had text.
std::string tool_result_text(const Json* u) {
  if (const Json* content = member(u, "content"); content != nullptr && content->is_array()) {
    std::vector<std::string> texts;
    for (const Json& item : *content) {
      const Json* block = member(&item, "content");
      if (block == nullptr) block = &item;
      if (const std::string* t = non_empty_text(member(block, "text"))) texts.push_back(*t);
    }
    if (!texts.empty()) return join(texts, "\n");
  }
  const Json* raw = member(u, "rawOutput");
  // A JSON null has to be caught here, since text_or_json would write it out as a value. Ruling
  // out a missing member also keeps the dereference below valid: text_or_json gives none only for
  // that.
  if (raw == nullptr || raw->is_null()) return "";
  return *text_or_json(raw);
}

}  // namespace

// A record gives at most one event, and an update of another type gives none. The engine argument
// is ignored.
void translate(std::string_view /*engine*/, const Json& record, std::vector<UnifiedEvent>& out) {
  const Json* u = member(&record, "params", "update");
  const std::string* update = text(member(u, "sessionUpdate"));
  if (update == nullptr) return;

  if (*update == "tool_call") {
    UnifiedEvent e = ev("tool_call", "grok");
    e.role = "assistant";
    const std::string* title = text(member(u, "title"));
    e.tool_name = title != nullptr ? *title : "tool";
    e.tool_input = text_or_json(member(u, "rawInput"));
    if (const std::string* id = text(member(u, "toolCallId"))) e.metadata["tool_call_id"] = *id;
    out.push_back(std::move(e));
  } else if (*update == "tool_call_update") {
    const std::string* status = text(member(u, "status"));
    // The letter case of the status does not matter. A status such as "in_progress" drops the
    // update even when it carries output; "completed" makes an event even with empty output;
    // without a status, the output alone decides.
    const bool completed = status != nullptr && ascii_lower(*status) == "completed";
    if (status != nullptr && !completed) return;
    std::string t = tool_result_text(u);
    if (t.empty() && !completed) return;
    UnifiedEvent e = ev("tool_result", "grok");
    e.tool_output = std::move(t);
    if (const std::string* id = text(member(u, "toolCallId"))) e.metadata["tool_call_id"] = *id;
    out.push_back(std::move(e));
  } else if (*update == "user_message_chunk" || *update == "agent_message_chunk") {
    if (auto t = chunk_text(u))
      out.push_back(message("grok", *update == "user_message_chunk" ? "user" : "assistant", std::move(*t)));
  }
}

// Unlike translate, which turns each user chunk with text into a message, this leaves out the
// texts agent_text recognises as the agent's own.
void prompts(const Json& record, std::vector<std::string>& out) {
  const Json* u = member(&record, "params", "update");
  if (!text_is(member(u, "sessionUpdate"), "user_message_chunk")) return;
  if (auto t = chunk_text(u); t && !agent_text(*t)) out.push_back(std::move(*t));
}

std::optional<std::string> session_id(const Json& record) {
  const std::string* id = text(member(&record, "params", "sessionId"));
  if (id == nullptr) return std::nullopt;
  return *id;
}

// Seconds or milliseconds since the epoch (values past 9999999999 are
// milliseconds), or only in its metadata as milliseconds. A negative time
// counts as missing.
std::string timestamp(const Json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("timestamp");
  if (it != record.end() && it->is_number_integer()) {
    // The sign test depends on how the number is stored: an unsigned value may exceed what int64_t
    // holds, a signed one may be negative. Either counts as missing, and the metadata is tried
    // next.
    const bool fits = it->is_number_unsigned() ? it->get<uint64_t>() <= uint64_t{INT64_MAX} : it->get<int64_t>() >= 0;
    if (fits) {
      const uint64_t v = it->get<uint64_t>();
      // Only values up to 9999999999 are multiplied, so the product cannot overflow: 1700000000
      // becomes 1700000000000, while 1700000000000 stays as it is.
      return iso8601_utc(v > 9999999999ULL ? v : v * 1000);
    }
  }
  auto params = record.find("params");
  if (params == record.end() || !params->is_object()) return "";
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return "";
  auto ms = meta->find("agentTimestampMs");
  // The parser stores non-negative integers as unsigned, so this one test turns away negative
  // numbers, fractions and text.
  if (ms == meta->end() || !ms->is_number_unsigned()) return "";
  return iso8601_utc(ms->get<uint64_t>());
}

std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms) {
  // One directory per conversation; only the times of their logs count.
  return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    // Every entry name is given a path, whether or not it is a directory that holds such a file.
    return path_join(path_join(place.dir, name), "updates.jsonl");
  });
}

}  // namespace vorsa::engine_log::grok
