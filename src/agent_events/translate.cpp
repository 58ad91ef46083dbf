#include "agent_events/translate.hpp"

#include <cstdint>
#include <limits>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

using Json = nlohmann::json;

// Member `key` of `v`; null when `v` is not an object or has no such member.
const Json* member(const Json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

template <typename... Keys>
const Json* member(const Json* v, std::string_view key, Keys... rest) {
  return member(member(v, key), rest...);
}

// The text of a string value; null for anything else.
const std::string* text(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool text_is(const Json* v, std::string_view expected) {
  const std::string* t = text(v);
  return t != nullptr && *t == expected;
}

const std::string* non_empty_text(const Json* v) {
  const std::string* t = text(v);
  return t != nullptr && !t->empty() ? t : nullptr;
}

std::string compact(const Json& v) { return json::to_compact(v); }

// A tool's input or output value: a string as it is, any other present value
// as its compact JSON text, a missing one as none.
std::optional<std::string> text_or_json(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::string* t = text(v)) return *t;
  return compact(*v);
}

UnifiedEvent ev(std::string_view kind, std::string_view engine) {
  UnifiedEvent e;
  e.kind = kind;
  e.engine = std::string(engine);
  return e;
}

UnifiedEvent message(std::string_view engine, std::string role, std::string content) {
  UnifiedEvent e = ev("message", engine);
  e.role = std::move(role);
  e.content = std::move(content);
  return e;
}

// Sets map[key] to v.key when that is an integer that fits 64 signed bits.
void int_meta(Json& map, const char* key, const Json* v) {
  const Json* n = member(v, key);
  if (n == nullptr) return;
  if (n->is_number_unsigned()) {
    const auto u = n->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) map[key] = static_cast<int64_t>(u);
  } else if (n->is_number_integer()) {
    map[key] = n->get<int64_t>();
  }
}

// ---- claude ----

// Absent, null: empty; a string as it is; anything else as JSON text.
std::string claude_tool_output(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  return *text_or_json(v);
}

std::vector<std::string> claude_final_messages(const Json* r) {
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
void translate_claude_user(std::string_view engine, const Json* r, std::vector<UnifiedEvent>& out) {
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
      e.tool_output = claude_tool_output(member(&block, "content"));
      if (const std::string* id = text(member(&block, "tool_use_id"))) e.metadata["tool_use_id"] = *id;
      out.push_back(std::move(e));
    }
  }
}

void translate_claude(std::string_view engine, const Json& record, std::vector<UnifiedEvent>& out) {
  const Json* r = &record;
  if (const Json* inner = member(&record, "event"); inner != nullptr && inner->is_object()) r = inner;
  const std::string* type = text(member(r, "type"));
  if (type == nullptr) return;

  if (*type == "user") {
    translate_claude_user(engine, r, out);
  } else if (*type == "assistant") {
    for (auto& t : claude_final_messages(r)) out.push_back(message(engine, "assistant", std::move(t)));
  } else if (*type == "result") {
    for (auto& t : claude_final_messages(r)) out.push_back(message(engine, "assistant", std::move(t)));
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
    e.tool_output = claude_tool_output(member(r, "content"));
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

// ---- codex ----

bool codex_allowed_block(std::string_view type) {
  return type == "input_text" || type == "output_text" || type == "text";
}

void codex_native_text_parts(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    std::string_view t = trim_unicode_space(v.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  } else if (v.is_array()) {
    for (const Json& item : v) codex_native_text_parts(item, out);
  } else if (v.is_object()) {
    if (const std::string* type = text(member(&v, "type")); type != nullptr && !codex_allowed_block(*type)) return;
    std::string_view t;
    if (const std::string* s = text(member(&v, "text"))) t = trim_unicode_space(*s);
    if (!t.empty()) {
      out.emplace_back(t);
    } else if (const Json* content = member(&v, "content")) {
      codex_native_text_parts(*content, out);
    }
  }
}

std::string codex_text(const Json* v) {
  std::vector<std::string> parts;
  if (v != nullptr) codex_native_text_parts(*v, parts);
  return join(parts, "\n\n");
}

void translate_codex(const Json& record, std::vector<UnifiedEvent>& out) {
  const Json* p = member(&record, "payload");
  if (!text_is(member(&record, "type"), "response_item") || p == nullptr) return;
  const std::string* type = text(member(p, "type"));
  if (type == nullptr) return;

  if (*type == "message") {
    const std::string* role = text(member(p, "role"));
    if (role == nullptr || (*role != "user" && *role != "assistant")) return;
    std::string t = codex_text(member(p, "content"));
    if (!t.empty()) out.push_back(message("codex", *role, std::move(t)));
  } else if (*type == "custom_tool_call") {
    UnifiedEvent e = ev("tool_call", "codex");
    e.role = "assistant";
    if (const std::string* name = text(member(p, "name"))) e.tool_name = *name;
    e.tool_input = text_or_json(member(p, "input"));
    out.push_back(std::move(e));
  } else if (*type == "custom_tool_call_output") {
    std::string t = codex_text(member(p, "output"));
    if (t.empty()) return;
    UnifiedEvent e = ev("tool_result", "codex");
    e.tool_output = std::move(t);
    out.push_back(std::move(e));
  }
}

// ---- grok ----

std::optional<std::string> grok_chunk_text(const Json* u) {
  const Json* content = member(u, "content");
  if (const std::string* t = non_empty_text(content)) return *t;
  if (const std::string* t = non_empty_text(member(content, "text"))) return *t;
  return std::nullopt;
}

std::string grok_tool_result_text(const Json* u) {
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
  if (raw == nullptr || raw->is_null()) return "";
  return *text_or_json(raw);
}

void translate_grok(const Json& record, std::vector<UnifiedEvent>& out) {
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
    const bool completed = status != nullptr && ascii_lower(*status) == "completed";
    if (status != nullptr && !completed) return;
    std::string t = grok_tool_result_text(u);
    if (t.empty() && !completed) return;
    UnifiedEvent e = ev("tool_result", "grok");
    e.tool_output = std::move(t);
    if (const std::string* id = text(member(u, "toolCallId"))) e.metadata["tool_call_id"] = *id;
    out.push_back(std::move(e));
  } else if (*update == "user_message_chunk" || *update == "agent_message_chunk") {
    if (auto t = grok_chunk_text(u))
      out.push_back(message("grok", *update == "user_message_chunk" ? "user" : "assistant", std::move(*t)));
  }
}

std::optional<std::string> engine_session_id(NativeEngine engine, const Json& record) {
  const std::string* id = nullptr;
  switch (engine) {
    case NativeEngine::claude:
      if (text_is(member(&record, "type"), "system") && text_is(member(&record, "subtype"), "init")) {
        id = text(member(&record, "session_id"));
      }
      break;
    case NativeEngine::codex:
      if (text_is(member(&record, "type"), "session_meta")) id = text(member(&record, "payload", "id"));
      break;
    case NativeEngine::grok:
      id = text(member(&record, "params", "sessionId"));
      break;
  }
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<NativeEngine> native_engine(std::string_view engine) {
  if (engine == "claude") return NativeEngine::claude;
  if (engine == "codex") return NativeEngine::codex;
  if (engine == "grok") return NativeEngine::grok;
  return std::nullopt;
}

Translation translate(NativeEngine engine, std::string_view engine_name, const nlohmann::json& record) {
  Translation t;
  switch (engine) {
    case NativeEngine::claude:
      translate_claude(engine_name, record, t.events);
      break;
    case NativeEngine::codex:
      translate_codex(record, t.events);
      break;
    case NativeEngine::grok:
      translate_grok(record, t.events);
      break;
  }
  t.engine_session_id = engine_session_id(engine, record);
  return t;
}

void stamp_session(UnifiedEvent& event, const SessionRecord& session) {
  event.metadata["session_id"] = session.id.to_string();
  event.metadata["workspace"] = lossy_utf8(session.workspace);
  event.metadata["tag"] = session.tag;
  if (session.profile) event.metadata["profile"] = *session.profile;
}

}  // namespace vorsa
