// Strict reading of config.toml over toml++.
//
// toml++ parses the text into tables; this file is the schema on top: every
// table's keys are visited in the order they stand in the file (sorted by
// source position, since toml++ keeps its tables sorted by key), each key
// must be one the record defines, and every value must have exactly its
// field's type. The first problem ends the read; it is reported with its
// position, the offending line and a row of carets under the key or value.

#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>

#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/utf8.hpp"
#include "lib/config/config.hpp"

namespace vorsa {
namespace {

// ---- Source text and the position report ----------------------------------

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

bool region_known(const toml::source_region& r) { return r.begin.line != 0; }

std::string position_report(std::string_view text, const toml::source_region& at, std::string_view message) {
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

// The text of a single-line value as written (used to show datetimes).
std::string source_text(std::string_view text, const toml::source_region& r) {
  if (!region_known(r) || r.end.line != r.begin.line) return {};
  std::string_view line = line_of(text, r.begin.line);
  size_t from = byte_offset(line, r.begin.column);
  size_t to = byte_offset(line, r.end.column);
  return std::string(line.substr(from, to - from));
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

std::string display_key_path(std::span<const std::string> path) {
  std::string out;
  for (const auto& seg : path) {
    if (!out.empty()) out += '.';
    bool bare = !seg.empty() && std::all_of(seg.begin(), seg.end(), is_bare_key_char);
    out += bare ? seg : quoted(seg);
  }
  return out;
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
  size_t key_end = i;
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
                            : cat("duplicate key `", full.back(), "` in table `", display_key_path(table), "`");
  auto line_no32 = static_cast<toml::source_index>(line_no);
  d.at.begin = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, key_start)) + 1)};
  d.at.end = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, key_end)) + 1)};
  return d;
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
  // The last bare occurrence of the key before the reported value, as a key:
  // after '{', ',', '.' or a blank, and followed by blanks and '='.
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
                           : cat("duplicate key `", name, "` in table `", display_key_path(path), "`");
  auto line_no32 = static_cast<toml::source_index>(line_no);
  d.at.begin = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, at)) + 1)};
  d.at.end = {line_no32, static_cast<toml::source_index>(utf8_code_points(line.substr(0, at + name.size())) + 1)};
  return d;
}

// ---- The schema reader ------------------------------------------------------

struct TableKey {
  std::string_view name;
  bool required;
};

constexpr TableKey kRootKeys[] = {{"version", false}, {"default_engine", false}, {"default_profile", false},
                                  {"engines", false}, {"profiles", false},       {"shortcuts", false}};
constexpr TableKey kEngineKeys[] = {
    {"command", true}, {"env", false}, {"env_unset", false}, {"skip_permissions_argv", false}};
constexpr TableKey kProfileKeys[] = {{"engine", false},        {"executable", false}, {"command", false},
                                     {"args", false},          {"env", false},        {"cwd", false},
                                     {"history_bytes", false}, {"limits", false}};
constexpr TableKey kLimitsKeys[] = {
    {"memory_bytes", false}, {"pids", false}, {"cpu_quota_us", false}, {"cpu_period_us", false}};
constexpr TableKey kShortcutKeys[] = {{"engine", true}, {"profile", false}};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Config> read_root(const toml::table& root);

  // The report of the last failure: position, line, carets and message.
  Error report(const Error& e) const {
    if (region_known(at_)) return Error(position_report(text_, at_, e.root_message()), ErrorKind::invalid_input);
    return Error(cat(e.root_message(), "\nin `", failed_path_, "`"), ErrorKind::invalid_input);
  }

 private:
  using Visit = std::function<Status(size_t index, const toml::node& value)>;

  Error fail(const toml::source_region& at, std::string message) {
    at_ = at;
    failed_path_ = display_key_path(path_);
    return Error(std::move(message), ErrorKind::invalid_input);
  }

  std::string describe(const toml::node& n) const {
    switch (n.type()) {
      case toml::node_type::string:
        return cat("string ", quoted(n.as_string()->get()));
      case toml::node_type::integer:
        return cat("integer `", n.as_integer()->get(), "`");
      case toml::node_type::floating_point:
        return cat("floating point `", format_float(n.as_floating_point()->get()), "`");
      case toml::node_type::boolean:
        return cat("boolean `", n.as_boolean()->get(), "`");
      case toml::node_type::table:
        return "map";
      case toml::node_type::array:
        return "sequence";
      default:
        return cat("datetime `", source_text(text_, n.source()), "`");
    }
  }

  Error invalid_type(const toml::node& n, std::string_view expected) {
    return fail(n.source(), cat("invalid type: ", describe(n), ", expected ", expected));
  }

  // Visits a table's entries in file order, with the key on the path.
  template <typename F>
  Status each_entry(const toml::table& t, F&& f) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(t.size());
    for (const auto& [k, v] : t) entries.emplace_back(&k, &v);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [k, v] : entries) {
      path_.emplace_back(k->str());
      Status s = f(*k, *v);
      path_.pop_back();
      if (!s) return s;
    }
    return ok();
  }

  Status read_record(const toml::node& n, std::string_view what, std::span<const TableKey> fields, bool array_form,
                     const Visit& visit) {
    const size_t count = fields.size();
    if (const toml::array* a = n.as_array(); a && array_form) {
      // Array form: the fields in order; extra elements are ignored.
      for (size_t k = 0; k < count && k < a->size(); ++k) {
        path_.emplace_back(fields[k].name);
        Status s = visit(k, *a->get(k));
        path_.pop_back();
        if (!s) return s;
      }
      for (size_t k = a->size(); k < count; ++k) {
        if (fields[k].required)
          return fail(n.source(), cat("invalid length ", a->size(), ", expected ", what, " with ", count, " elements"));
      }
      return ok();
    }
    const toml::table* t = n.as_table();
    if (!t) return invalid_type(n, what);
    std::vector<bool> seen(count, false);
    TRY(each_entry(*t, [&](const toml::key& key, const toml::node& value) -> Status {
      size_t idx = 0;
      while (idx < count && fields[idx].name != key.str()) ++idx;
      if (idx == count) return fail(key.source(), unknown_field(key.str(), fields));
      seen[idx] = true;
      return visit(idx, value);
    }));
    for (size_t k = 0; k < count; ++k) {
      if (fields[k].required && !seen[k]) return fail(n.source(), cat("missing field `", fields[k].name, "`"));
    }
    return ok();
  }

  static std::string unknown_field(std::string_view key, std::span<const TableKey> fields) {
    std::string list;
    if (fields.size() == 2) {
      list = cat("`", fields[0].name, "` or `", fields[1].name, "`");
    } else {
      list = "one of ";
      for (size_t k = 0; k < fields.size(); ++k) list += cat(k ? ", " : "", "`", fields[k].name, "`");
    }
    return cat("unknown field `", key, "`, expected ", list);
  }

  Result<std::string> text(const toml::node& n, std::string_view expected = "a string") {
    if (const auto* s = n.as_string()) return s->get();
    return invalid_type(n, expected);
  }

  Result<std::vector<std::string>> text_list(const toml::node& n) {
    const toml::array* a = n.as_array();
    if (!a) return invalid_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) out.push_back(TRY(text(e)));
    return out;
  }

  Result<EnvMap> text_map(const toml::node& n) {
    const toml::table* t = n.as_table();
    if (!t) return invalid_type(n, "a map");
    EnvMap out;
    TRY(each_entry(*t, [&](const toml::key& k, const toml::node& v) -> Status {
      out[std::string(k.str())] = TRY(text(v));
      return ok();
    }));
    return out;
  }

  template <typename T>
  Result<T> unsigned_int(const toml::node& n) {
    constexpr const char* name = sizeof(T) == 4 ? "u32" : "u64";
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, name);
    int64_t v = i->get();
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
      return fail(n.source(), cat("invalid value: integer `", v, "`, expected ", name));
    return static_cast<T>(v);
  }

  template <typename R, typename F>
  Result<std::map<std::string, R>> record_map(const toml::node& n, F&& read_one) {
    const toml::table* t = n.as_table();
    if (!t) return invalid_type(n, "a map");
    std::map<std::string, R> out;
    TRY(each_entry(*t, [&](const toml::key& k, const toml::node& v) -> Status {
      out[std::string(k.str())] = TRY(read_one(v));
      return ok();
    }));
    return out;
  }

  Result<EngineConfig> engine(const toml::node& n) {
    EngineConfig e;
    TRY(read_record(n, "struct EngineConfig", kEngineKeys, true, [&](size_t idx, const toml::node& v) -> Status {
      switch (idx) {
        case 0:
          e.command = TRY(text_list(v));
          break;
        case 1:
          e.env = TRY(text_map(v));
          break;
        case 2:
          e.env_unset = TRY(text_list(v));
          break;
        default:
          e.skip_permissions_argv = TRY(text_list(v));
          break;
      }
      return ok();
    }));
    return e;
  }

  Result<Limits> limits(const toml::node& n) {
    Limits l;
    TRY(read_record(n, "struct Limits", kLimitsKeys, true, [&](size_t idx, const toml::node& v) -> Status {
      uint64_t x = TRY(unsigned_int<uint64_t>(v));
      switch (idx) {
        case 0:
          l.memory_bytes = x;
          break;
        case 1:
          l.pids = x;
          break;
        case 2:
          l.cpu_quota_us = x;
          break;
        default:
          l.cpu_period_us = x;
          break;
      }
      return ok();
    }));
    return l;
  }

  Result<ProfileConfig> profile(const toml::node& n) {
    ProfileConfig p;
    TRY(read_record(n, "struct ProfileConfig", kProfileKeys, true, [&](size_t idx, const toml::node& v) -> Status {
      switch (idx) {
        case 0:
          p.engine = TRY(text(v));
          break;
        case 1:
          p.executable = TRY(text(v));
          break;
        case 2:
          p.command = TRY(text_list(v));
          break;
        case 3:
          p.args = TRY(text_list(v));
          break;
        case 4:
          p.env = TRY(text_map(v));
          break;
        case 5:
          p.cwd = TRY(text(v, "path string"));
          break;
        case 6:
          p.history_bytes = TRY(unsigned_int<uint64_t>(v));
          break;
        default:
          p.limits = TRY(limits(v));
          break;
      }
      return ok();
    }));
    return p;
  }

  Result<ShortcutConfig> shortcut(const toml::node& n) {
    ShortcutConfig s;
    TRY(read_record(n, "struct ShortcutConfig", kShortcutKeys, true, [&](size_t idx, const toml::node& v) -> Status {
      if (idx == 0) {
        s.engine = TRY(text(v));
      } else {
        s.profile = TRY(text(v));
      }
      return ok();
    }));
    return s;
  }

  std::string_view text_;
  std::vector<std::string> path_;  // key path of the value being read
  toml::source_region at_{};       // where the last failure was found
  std::string failed_path_;
};

Result<Config> Reader::read_root(const toml::table& root) {
  Config c;
  TRY(read_record(root, "struct Config", kRootKeys, false, [&](size_t idx, const toml::node& v) -> Status {
    switch (idx) {
      case 0:
        c.version = TRY(unsigned_int<uint32_t>(v));
        break;
      case 1:
        c.default_engine = TRY(text(v));
        break;
      case 2:
        c.default_profile = TRY(text(v));
        break;
      case 3:
        c.engines = TRY(record_map<EngineConfig>(v, [&](const toml::node& e) { return engine(e); }));
        break;
      case 4:
        c.profiles = TRY(record_map<ProfileConfig>(v, [&](const toml::node& p) { return profile(p); }));
        break;
      default:
        c.shortcuts = TRY(record_map<ShortcutConfig>(v, [&](const toml::node& s) { return shortcut(s); }));
        break;
    }
    return ok();
  }));
  return c;
}

}  // namespace

Result<Config> Config::parse(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::optional<Duplicate> d = duplicate_key(toml_text, e);
    if (!d) d = duplicate_in_inline_table(toml_text, e);
    if (d) return Error(position_report(toml_text, d->at, d->message), ErrorKind::invalid_input);
    return Error(position_report(toml_text, e.source(), e.description()), ErrorKind::invalid_input);
  }
  Reader reader(toml_text);
  Result<Config> c = reader.read_root(root);
  if (!c) return reader.report(c.error());
  return c;
}

}  // namespace vorsa
