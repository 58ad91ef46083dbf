// Strict reading of config.toml over toml++.
//
// toml++ parses the text into tables; this file is the schema on top: every
// table's keys are visited in the order they stand in the file (sorted by
// source position, since toml++ keeps its tables sorted by key), each key
// must be one the record defines, and every value must have exactly its
// field's type. The first problem ends the read; it is reported with its
// position, the offending line and a row of carets under the key or value
// (toml_report.hpp).

#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>

#include "lib/base/display.hpp"
#include "lib/config/config.hpp"
#include "lib/config/toml_report.hpp"

namespace vorsa {
namespace {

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
    if (toml_region_known(at_))
      return Error(toml_position_report(text_, at_, e.root_message()), ErrorKind::invalid_input);
    return Error(cat(e.root_message(), "\nin `", failed_path_, "`"), ErrorKind::invalid_input);
  }

 private:
  using Visit = std::function<Status(size_t index, const toml::node& value)>;

  Error fail(const toml::source_region& at, std::string message) {
    at_ = at;
    failed_path_ = toml_display_key_path(path_);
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
        return cat("datetime `", toml_source_text(text_, n.source()), "`");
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
    return toml_parse_error_report(toml_text, e);
  }
  Reader reader(toml_text);
  Result<Config> c = reader.read_root(root);
  if (!c) return reader.report(c.error());
  return c;
}

}  // namespace vorsa
