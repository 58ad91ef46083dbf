#include "lib/config/toml_report.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {
namespace {

// ---- Source text -----------------------------------------------------------

// Line `n` (1-based) of `text`, without its line ending.
std::string_view line_of(std::string_view text, size_t n) {
  size_t start = 0;
  for (size_t k = 1; k < n; ++k) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  std::string_view line = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Byte offset of the 1-based code-point column `column` in `line`.
size_t byte_offset(std::string_view line, size_t column) {
  size_t i = 0;
  for (size_t c = 1; c < column && i < line.size(); ++c) {
    ++i;
    while (i < line.size() && is_utf8_continuation(line[i])) ++i;
  }
  return i;
}

// ---- Duplicate keys ---------------------------------------------------------
//
// toml++ words a repeated key as "cannot redefine existing <type> '<key>'",
// naming the key relative to the current table. The report names the key and
// the table it is repeated in; both are recovered from the text and checked
// against the document parsed up to the offending line, and the toml++ text
// stays when they cannot be told for certain.

bool is_bare_key_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

void skip_blanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads a dotted key at s[i]; simple escapes only (anything else gives up).
std::optional<std::vector<std::string>> parse_key_path(std::string_view s, size_t& i) {
  std::vector<std::string> segs;
  for (;;) {
    skip_blanks(s, i);
    if (i >= s.size()) return std::nullopt;
    std::string seg;
    if (s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= s.size()) return std::nullopt;
          char e = s[i++];
          switch (e) {
            case '"':
              seg += '"';
              break;
            case '\\':
              seg += '\\';
              break;
            case 'n':
              seg += '\n';
              break;
            case 't':
              seg += '\t';
              break;
            case 'r':
              seg += '\r';
              break;
            default:
              return std::nullopt;
          }
        } else {
          seg += c;
        }
      }
    } else if (s[i] == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      seg = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t start = i;
      while (i < s.size() && is_bare_key_char(s[i])) ++i;
      if (i == start) return std::nullopt;
      seg = std::string(s.substr(start, i - start));
    }
    segs.push_back(std::move(seg));
    size_t after = i;
    skip_blanks(s, after);
    if (after < s.size() && s[after] == '.') {
      i = after + 1;
      continue;
    }
    return segs;
  }
}

const toml::node* node_at(const toml::table& root, std::span<const std::string> path) {
  const toml::node* cur = &root;
  for (const auto& seg : path) {
    const toml::table* t = cur->as_table();
    if (!t) return nullptr;
    cur = t->get(seg);
    if (!cur) return nullptr;
  }
  return cur;
}

// A header line "[a.b]" (not "[[...]]"): its key path, or none.
std::optional<std::vector<std::string>> header_path(std::string_view line) {
  size_t i = 0;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '[' || line.substr(i, 2) == "[[") return std::nullopt;
  ++i;
  auto segs = parse_key_path(line, i);
  if (!segs) return std::nullopt;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  ++i;
  skip_blanks(line, i);
  if (i < line.size() && line[i] != '#') return std::nullopt;
  return segs;
}

struct Duplicate {
  std::string message;
  toml::source_region at;
};

std::optional<Duplicate> duplicate_key(std::string_view text, const toml::parse_error& e) {
  if (e.description().find("redefine existing") == std::string_view::npos) return std::nullopt;
  const size_t line_no = e.source().begin.line;
  if (line_no == 0) return std::nullopt;
  std::string_view line = line_of(text, line_no);
  size_t line_start = static_cast<size_t>(line.data() - text.data());
  toml::table before;
  try {
    before = toml::parse(text.substr(0, line_start));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }

  std::vector<std::string> table;  // the table the key is repeated in
  std::vector<std::string> full;   // the repeated key's whole path
  size_t i = 0;
  skip_blanks(line, i);
  size_t key_start = i;
  size_t key_end = 0;
  if (auto header = header_path(line)) {
    full = *header;
    key_start = line.find('[') + 1;
    key_end = line.rfind(']');
  } else {
    if (i < line.size() && line[i] == '[') return std::nullopt;  // array of tables
    auto segs = parse_key_path(line, i);
    if (!segs) return std::nullopt;
    key_end = i;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    // The current table is named by the nearest header line above.
    for (size_t n = line_no - 1; n >= 1; --n) {
      auto h = header_path(line_of(text, n));
      if (h) {
        const toml::node* t = node_at(before, *h);
        if (t && t->is_table()) {
          full = *h;
          break;
        }
      }
      std::string_view prev = line_of(text, n);
      size_t k = 0;
      skip_blanks(prev, k);
      if (prev.substr(k, 2) == "[[") return std::nullopt;  // inside an array of tables: give up
    }
    full.insert(full.end(), segs->begin(), segs->end());
  }
  if (full.empty() || !node_at(before, full)) return std::nullopt;
  table.assign(full.begin(), full.end() - 1);
  while (key_start < key_end && (line[key_start] == ' ' || line[key_start] == '\t')) ++key_start;
  while (key_end > key_start && (line[key_end - 1] == ' ' || line[key_end - 1] == '\t')) --key_end;

  Duplicate d;
  d.message = table.empty() ? cat("duplicate key `", full.back(), "` in document root")
                            : cat("duplicate key `", full.back(), "` in table `", toml_display_key_path(table), "`");
  auto line_no32 = static_cast<toml::source_index>(line_no);
  d.at.begin = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, key_start)) + 1)};
  d.at.end = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, key_end)) + 1)};
  return d;
}

// The last bare occurrence of the key `name` in `line` before `limit`, as a
// key: after '{', ',', '.' or a blank, and followed by blanks and '='.
size_t last_key_before(std::string_view line, const std::string& name, size_t limit) {
  size_t at = std::string_view::npos;
  for (size_t i = line.find('{'); i != std::string_view::npos && i < limit; i = line.find(name, i + 1)) {
    if (line.compare(i, name.size(), name) != 0) continue;
    const char before = i == 0 ? ' ' : line[i - 1];
    if (before != '{' && before != ',' && before != '.' && before != ' ' && before != '\t') continue;
    size_t k = i + name.size();
    if (k < line.size() && is_bare_key_char(line[k])) continue;
    skip_blanks(line, k);
    if (k < line.size() && line[k] == '=' && k < limit) at = i;
  }
  return at;
}

// A key repeated inside an inline table ("limits = { pids = 1, pids = 2 }"):
// toml++ points at the second value and names the bare key. The table is
// found by renaming that occurrence to a key that cannot clash and parsing
// the text through the end of the line (an inline table never spans lines):
// the renamed key's parent, which must also hold the original key, is the
// table. Anything less certain keeps the toml++ text.
std::optional<Duplicate> duplicate_in_inline_table(std::string_view text, const toml::parse_error& e) {
  const std::string_view what = e.description();
  const size_t close = what.rfind('\'');
  const size_t open =
      close == std::string_view::npos || close == 0 ? std::string_view::npos : what.rfind('\'', close - 1);
  if (open == std::string_view::npos) return std::nullopt;
  const std::string name(what.substr(open + 1, close - open - 1));
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_bare_key_char)) return std::nullopt;

  const size_t line_no = e.source().begin.line;
  if (line_no == 0) return std::nullopt;
  std::string_view line = line_of(text, line_no);
  const size_t limit = std::min(byte_offset(line, e.source().begin.column), line.size());
  const size_t at = last_key_before(line, name, limit);
  if (at == std::string_view::npos) return std::nullopt;

  const std::string renamed = name + "--vorsa-repeated-key";
  const size_t line_start = static_cast<size_t>(line.data() - text.data());
  std::string probe(text.substr(0, line_start));
  probe += line.substr(0, at);
  probe += renamed;
  probe += line.substr(at + name.size());
  toml::table parsed;
  try {
    parsed = toml::parse(probe);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // Depth-first search for the renamed key through tables only.
  std::vector<std::string> path;
  std::function<bool(const toml::table&)> find = [&](const toml::table& t) {
    for (const auto& [k, v] : t) {
      if (k.str() == renamed) return t.contains(name);
      if (const toml::table* sub = v.as_table()) {
        path.emplace_back(k.str());
        if (find(*sub)) return true;
        path.pop_back();
      }
    }
    return false;
  };
  if (!find(parsed)) return std::nullopt;

  Duplicate d;
  d.message = path.empty() ? cat("duplicate key `", name, "` in document root")
                           : cat("duplicate key `", name, "` in table `", toml_display_key_path(path), "`");
  auto line_no32 = static_cast<toml::source_index>(line_no);
  d.at.begin = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, at)) + 1)};
  d.at.end = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, at + name.size())) + 1)};
  return d;
}

}  // namespace

std::string toml_display_key_path(std::span<const std::string> path) {
  std::string out;
  for (const auto& seg : path) {
    if (!out.empty()) out += '.';
    bool bare = !seg.empty() && std::all_of(seg.begin(), seg.end(), is_bare_key_char);
    out += bare ? seg : quoted(seg);
  }
  return out;
}

bool toml_region_known(const toml::source_region& r) { return r.begin.line != 0; }

std::string toml_position_report(std::string_view text, const toml::source_region& at, std::string_view message) {
  const size_t line_no = at.begin.line;
  const size_t column = std::max<size_t>(at.begin.column, 1);
  std::string_view line = line_of(text, line_no);
  size_t carets = 1;
  if (at.end.line == at.begin.line && at.end.column > at.begin.column) {
    carets = at.end.column - at.begin.column;
  } else if (at.end.line > at.begin.line) {
    size_t len = utf8_code_points(line);
    carets = len >= column ? len - column + 1 : 1;
  }
  std::string number = std::to_string(line_no);
  std::string gutter(number.size(), ' ');
  std::string out = cat("TOML parse error at line ", line_no, ", column ", column, "\n");
  out += cat(gutter, " |\n");
  out += cat(number, " | ", line, "\n");
  out += cat(gutter, " | ", std::string(column - 1, ' '), std::string(carets, '^'), "\n");
  out += message;
  return out;
}

std::string toml_source_text(std::string_view text, const toml::source_region& r) {
  if (!toml_region_known(r) || r.end.line != r.begin.line) return {};
  std::string_view line = line_of(text, r.begin.line);
  size_t from = byte_offset(line, r.begin.column);
  size_t to = byte_offset(line, r.end.column);
  return std::string(line.substr(from, to - from));
}

Error toml_parse_error_report(std::string_view text, const toml::parse_error& e) {
  std::optional<Duplicate> d = duplicate_key(text, e);
  if (!d) d = duplicate_in_inline_table(text, e);
  if (d) return Error(toml_position_report(text, d->at, d->message), ErrorKind::invalid_input);
  return Error(toml_position_report(text, e.source(), e.description()), ErrorKind::invalid_input);
}

}  // namespace vorsa
