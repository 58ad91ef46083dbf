/*
 * Helpers the engine readers share to pick apart loosely shaped JSON records, build events and
 * collect log files by age. The lookups take a null pointer and hand one back, so a reader can
 * chain them over absent or wrongly typed fields and test once at the end. What they return points
 * into the record and must not outlive it.
 */
#include "agent_events/engines/engine_log.hpp"

#include <cstdint>
#include <limits>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa::engine_log {

const Json* member(const Json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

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

// A string comes back bare, without JSON quotes. A JSON null is a value and becomes the text
// "null"; only an absent member gives nullopt.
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

void int_meta(Json& map, const char* key, const Json* v) {
  const Json* n = member(v, key);
  if (n == nullptr) return;
  // Tested first because is_number_integer holds for unsigned values too, and 9223372036854775808
  // would then turn negative. A value that large is left out.
  if (n->is_number_unsigned()) {
    const auto u = n->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) map[key] = static_cast<int64_t>(u);
  } else if (n->is_number_integer()) {
    map[key] = n->get<int64_t>();
  }
}

namespace {

bool tag_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == ':' || c == '.'; }

// Removes one tagged element from the front of `text`; false when `text`
// does not start with a whole one. The element ends at the first closing
// tag of its name: "<a>x</a>" is one element, and so is "<a k=v>x</a>".
bool take_element(std::string_view& text) {
  if (!text.starts_with('<')) return false;
  size_t name_end = 1;
  while (name_end < text.size() && tag_name_char(text[name_end])) ++name_end;
  // Skips the attributes: in "<a k=v>x</a>" the name ends at 2, the tag at 6, "</a>" starts at 8,
  // and 12 characters are removed.
  const size_t open_end = text.find('>', name_end);
  if (name_end == 1 || open_end == std::string_view::npos) return false;
  const std::string closing = cat("</", text.substr(1, name_end - 1), ">");
  const size_t close_at = text.find(closing, open_end + 1);
  if (close_at == std::string_view::npos) return false;
  text.remove_prefix(close_at + closing.size());
  return true;
}

}  // namespace

// Blank text is refused up front, so reaching the end means at least one element was taken.
// "<a>x</a> <b>y</b>" passes, "<a>x</a> fix it" does not.
bool agent_text(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return false;
  // One marker: "[WIP] fix it [now]" is typed.
  if (text.front() == '[') return text.find(']') == text.size() - 1;
  while (!text.empty()) {
    if (!take_element(text)) return false;
    text = trim_unicode_space(text);
  }
  return true;
}

std::string text_timestamp(const Json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("timestamp");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// The last dot decides, so "a.jsonl.gz" is refused, and so is a file named just ".jsonl".
bool has_jsonl_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "jsonl";
}

std::optional<LogCandidate> qualifying_file(const std::string& path, uint64_t threshold) {
  auto st = regular_file_stat(path);
  if (!st) return std::nullopt;
  auto t = file_time_ms(st->st_mtim);
  // A file stamped exactly at the threshold still qualifies.
  if (!t || *t < threshold) return std::nullopt;
  // Time and identity come from one stat, so they describe the same file even if the path is
  // replaced meanwhile.
  return LogCandidate{path, *t, file_identity(*st)};
}

std::vector<LogCandidate> entry_logs(const std::string& dir, uint64_t created_at_ms,
                                     const std::function<std::optional<std::string>(const std::string&)>& log_of) {
  std::vector<LogCandidate> found;
  // All or nothing: no half-read level stands for the whole of it; none for
  // a missing or other node.
  auto names = list_dir(dir);
  if (!names) return found;
  const uint64_t threshold = transcript_time_threshold(created_at_ms);
  for (const std::string& name : *names) {
    auto path = log_of(name);
    if (!path) continue;
    if (auto c = qualifying_file(*path, threshold)) found.push_back(std::move(*c));
  }
  return found;
}

}  // namespace vorsa::engine_log
