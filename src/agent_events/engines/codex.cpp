// codex's log: JSON-lines files anywhere below its sessions tree, each
// naming the working directory of its conversation in its first record.
// Its records write their time as text; its events carry its own name.
#include <algorithm>

#include "agent_events/engines/engine_log.hpp"
#include "agent_events/log_records.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa::engine_log::codex {

namespace {

bool allowed_block(std::string_view type) { return type == "input_text" || type == "output_text" || type == "text"; }

void native_text_parts(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    std::string_view t = trim_unicode_space(v.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  } else if (v.is_array()) {
    for (const Json& item : v) native_text_parts(item, out);
  } else if (v.is_object()) {
    if (const std::string* type = text(member(&v, "type")); type != nullptr && !allowed_block(*type)) return;
    std::string_view t;
    if (const std::string* s = text(member(&v, "text"))) t = trim_unicode_space(*s);
    if (!t.empty()) {
      out.emplace_back(t);
    } else if (const Json* content = member(&v, "content")) {
      native_text_parts(*content, out);
    }
  }
}

// codex's own user-role texts: the project's instructions in their newer
// form ("# AGENTS.md instructions for <dir>" and an <INSTRUCTIONS>
// element) besides its tagged context (instructions, environment, an
// aborted turn).
bool own_text(std::string_view text) {
  return agent_text(text) ||
         (text.starts_with("# AGENTS.md instructions for ") && text.find("<INSTRUCTIONS>") != std::string_view::npos);
}

bool holds_image(const Json* content) {
  if (content == nullptr || !content->is_array()) return false;
  return std::ranges::any_of(*content,
                             [](const Json& block) { return text_is(member(&block, "type"), "input_image"); });
}

std::string codex_text(const Json* v) {
  std::vector<std::string> parts;
  if (v != nullptr) native_text_parts(*v, parts);
  return join(parts, "\n\n");
}

// Whether a record is the session header naming the working directory
// `cwd`.
bool is_session_meta_for(const Json& j, const std::string& cwd) {
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto payload = j.find("payload");
  if (type == j.end() || *type != "session_meta" || payload == j.end() || !payload->is_object()) return false;
  auto dir = payload->find("cwd");
  return dir != payload->end() && dir->is_string() && dir->get_ref<const std::string&>() == cwd;
}

// Whether a log belongs to the working directory `cwd`: its first record
// names the directory. A file whose first record cannot be read yet (empty,
// or still being written) is nobody's: it may be any directory's.
bool first_line_matches(const std::string& path, const std::string& cwd) {
  bool matches = false;
  for_each_log_record(path, 1, [&](const Json& j) {
    matches = is_session_meta_for(j, cwd);
    return false;
  });
  return matches;
}

// Depth first over the sessions tree. Only real directories are entered: a
// link to a directory could lead back up the tree and recurse without end.
// Only regular files are opened.
void walk_jsonl(const std::string& dir, uint64_t threshold, const std::string& cwd, std::vector<LogCandidate>& found) {
  // A directory that cannot be listed whole, opened or read, is passed
  // over: no half-read level stands for the whole of it.
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name);
    auto st = lstat_path(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      walk_jsonl(path, threshold, cwd, found);
      continue;
    }
    if (!has_jsonl_extension(name)) continue;
    auto c = qualifying_file(path, threshold);
    if (c && first_line_matches(path, cwd)) found.push_back(std::move(*c));
  }
}

}  // namespace

void translate(std::string_view /*engine*/, const Json& record, std::vector<UnifiedEvent>& out) {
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

// Each prompt typed is logged twice: as a user message, and as an event_msg
// of type user_message holding it exactly as typed. Only the message
// counts, so that one prompt typed is one prompt, as its event is one.
void prompts(const Json& record, std::vector<std::string>& out) {
  const Json* p = member(&record, "payload");
  if (!text_is(member(&record, "type"), "response_item") || !text_is(member(p, "type"), "message") ||
      !text_is(member(p, "role"), "user")) {
    return;
  }
  // A prompt given with an image: as claude's, put together by the agent.
  const Json* content = member(p, "content");
  if (content == nullptr || holds_image(content)) return;
  std::vector<std::string> parts;
  native_text_parts(*content, parts);
  std::erase_if(parts, [](const std::string& part) { return own_text(part); });
  if (!parts.empty()) out.push_back(join(parts, "\n\n"));
}

std::optional<std::string> session_id(const Json& record) {
  if (!text_is(member(&record, "type"), "session_meta")) return std::nullopt;
  const std::string* id = text(member(&record, "payload", "id"));
  if (id == nullptr) return std::nullopt;
  return *id;
}

std::vector<LogCandidate> logs(const LogPlace& place, uint64_t created_at_ms) {
  std::vector<LogCandidate> found;
  if (is_dir(place.dir)) walk_jsonl(place.dir, transcript_time_threshold(created_at_ms), place.logged_cwd, found);
  return found;
}

}  // namespace vorsa::engine_log::codex
