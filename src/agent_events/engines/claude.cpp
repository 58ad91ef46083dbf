// claude's log: one JSON-lines file per conversation, directly in its
// place; a record may wrap the one it stands for in "event". Its records
// write their time as text.
#include <algorithm>

#include "agent_events/engines/engine_log.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa::engine_log::claude {

namespace {

// The record a line stands for: the one it wraps in "event", if any.
const Json* unwrapped(const Json& record) {
  const Json* inner = member(&record, "event");
  return inner != nullptr && inner->is_object() ? inner : &record;
}

// The tags claude wraps its own user-role texts in: a slash command, its
// output and the caveat before it, bash mode, reminders and hook output.
// Where one opens a text, the text is claude's even when it is not wholly
// tagged elements.
constexpr std::string_view kOwnTags[] = {
    "<command-name>",
    "<command-message>",
    "<command-args>",
    "<local-command-stdout>",
    "<local-command-stderr>",
    "<local-command-caveat>",
    "<bash-input>",
    "<bash-stdout>",
    "<bash-stderr>",
    "<system-reminder>",
    "<user-prompt-submit-hook>",
};

bool own_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  return agent_text(trimmed) ||
         std::ranges::any_of(kOwnTags, [&](std::string_view tag) { return trimmed.starts_with(tag); });
}

bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Absent, null: empty; a string as it is; anything else as JSON text.
std::string tool_output(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  return *text_or_json(v);
}

std::vector<std::string> final_messages(const Json* r) {
  std::vector<std::string> out;
  if (text_is(member(r, "type"), "result")) {
    if (const std::string* t = non_empty_text(member(r, "result"))) out.push_back(*t);
  } else if (text_is(member(r, "type"), "assistant")) {
    const Json* c = member(r, "message", "content");
    if (const std::string* t = non_empty_text(c)) {
      out.push_back(*t);
    } else if (c != nullptr && c->is_array()) {
      for (const Json& block : *c) {
        const std::string* block_text = non_empty_text(member(&block, "text"));
        if (text_is(member(&block, "type"), "text") && block_text != nullptr) out.push_back(*block_text);
      }
    }
  }
  return out;
}

// A user record: its text, or its blocks of text and tool results.
void translate_user(std::string_view engine, const Json* r, std::vector<UnifiedEvent>& out) {
  const Json* c = member(r, "message", "content");
  if (const std::string* t = non_empty_text(c)) {
    out.push_back(message(engine, "user", *t));
    return;
  }
  if (c == nullptr || !c->is_array()) return;
  for (const Json& block : *c) {
    const Json* block_type = member(&block, "type");
    if (text_is(block_type, "text")) {
      if (const std::string* block_text = non_empty_text(member(&block, "text"))) {
        out.push_back(message(engine, "user", *block_text));
      }
    } else if (text_is(block_type, "tool_result")) {
      UnifiedEvent e = ev("tool_result", engine);
      e.role = "user";
      e.tool_output = tool_output(member(&block, "content"));
      if (const std::string* id = text(member(&block, "tool_use_id"))) e.metadata["tool_use_id"] = *id;
      out.push_back(std::move(e));
    }
  }
}

}  // namespace

void translate(std::string_view engine, const Json& record, std::vector<UnifiedEvent>& out) {
  const Json* r = unwrapped(record);
  const std::string* type = text(member(r, "type"));
  if (type == nullptr) return;

  if (*type == "user") {
    translate_user(engine, r, out);
  } else if (*type == "assistant") {
    for (auto& t : final_messages(r)) out.push_back(message(engine, "assistant", std::move(t)));
  } else if (*type == "result") {
    for (auto& t : final_messages(r)) out.push_back(message(engine, "assistant", std::move(t)));
    if (const Json* usage = member(r, "usage"); usage != nullptr && usage->is_object()) {
      UnifiedEvent e = ev("usage", engine);
      int_meta(e.usage_delta, "input_tokens", usage);
      int_meta(e.usage_delta, "output_tokens", usage);
      out.push_back(std::move(e));
    }
  } else if (*type == "error") {
    const std::string* t = text(member(r, "data", "message"));
    if (t == nullptr) t = text(member(r, "message"));
    if (t != nullptr && !t->empty()) {
      UnifiedEvent e = ev("error", engine);
      e.error = *t;
      out.push_back(std::move(e));
    }
  } else if (*type == "tool_result") {
    UnifiedEvent e = ev("tool_result", engine);
    e.role = "user";
    e.tool_output = tool_output(member(r, "content"));
    out.push_back(std::move(e));
  } else if (*type == "content_block_delta") {
    const std::string* t = non_empty_text(member(r, "delta", "text"));
    if (text_is(member(r, "delta", "type"), "text_delta") && t != nullptr) {
      out.push_back(message(engine, "assistant", *t));
    }
  } else if (*type == "content_block_start") {
    const Json* block = member(r, "content_block");
    const std::string* name = text(member(block, "name"));
    if (text_is(member(block, "type"), "tool_use") && name != nullptr) {
      UnifiedEvent e = ev("tool_call", engine);
      e.role = "assistant";
      e.tool_name = *name;
      const Json* input = member(block, "input");
      if (input != nullptr && (input->is_array() || input->is_object())) e.tool_input = compact(*input);
      out.push_back(std::move(e));
    }
  }
}

void prompts(const Json& record, std::vector<std::string>& out) {
  const Json* r = unwrapped(record);
  if (!text_is(member(r, "type"), "user")) return;
  // Written by claude itself: the notes it adds (a command's caveat, an
  // image's source), the summary that stands for a compacted conversation,
  // and a subagent's conversation.
  if (is_true(member(r, "isMeta")) || is_true(member(r, "isCompactSummary")) || is_true(member(r, "isSidechain"))) {
    return;
  }
  const Json* c = member(r, "message", "content");
  if (const std::string* t = non_empty_text(c)) {
    if (!own_text(*t)) out.push_back(*t);
    return;
  }
  if (c == nullptr || !c->is_array()) return;
  // A record of text alone: one that carries a tool result or an image is
  // put together by claude (a text typed beside a pasted image went
  // through its own paste handling, which the keys entered do not show).
  const bool text_alone =
      std::ranges::all_of(*c, [](const Json& block) { return text_is(member(&block, "type"), "text"); });
  if (!text_alone) return;
  for (const Json& block : *c) {
    const std::string* t = non_empty_text(member(&block, "text"));
    if (t != nullptr && !own_text(*t)) out.push_back(*t);
  }
}

std::optional<std::string> session_id(const Json& record) {
  if (!text_is(member(&record, "type"), "system") || !text_is(member(&record, "subtype"), "init")) return std::nullopt;
  const std::string* id = text(member(&record, "session_id"));
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms) {
  return entry_logs(place.dir, created_at_ms, [&](const std::string& name) -> std::optional<std::string> {
    if (!has_jsonl_extension(name)) return std::nullopt;
    return path_join(place.dir, name);
  });
}

}  // namespace vorsa::engine_log::claude
