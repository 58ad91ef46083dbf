/*
 * Walks parsed TOML nodes on behalf of the record tables and words the refusals. The readers hand
 * values to callbacks, which read nested values through the same Reader, so path_ holds the keys
 * down to the current value. A refusal stores its place in the Reader and travels up as an error
 * carrying only the message. The two are joined by report, which therefore has to be called on the
 * Reader that did the read.
 */
#include "lib/config/toml_record.hpp"

#include <algorithm>
#include <utility>

#include "lib/base/display.hpp"
#include "lib/config/toml_report.hpp"

namespace vorsa::toml_schema {

namespace {

// "`a` or `b`" for two keys, "one of `a`, `b`, `c`" for more.
std::string unknown_field(std::string_view key, std::span<const Reader::Key> keys) {
  std::string list;
  if (keys.size() == 2) {
    list = cat("`", keys[0].name, "` or `", keys[1].name, "`");
  } else {
    list = "one of ";
    for (size_t k = 0; k < keys.size(); ++k) list += cat(k ? ", " : "", "`", keys[k].name, "`");
  }
  return cat("unknown field `", key, "`, expected ", list);
}

}  // namespace

// Uses the place stored by the latest fail. When that has no source position, the message is
// followed by the key path instead of the offending line.
Error Reader::report(const Error& e) const {
  if (toml_region_known(at_))
    return Error(toml_position_report(text_, at_, e.root_message()), ErrorKind::invalid_input);
  return Error(cat(e.root_message(), "\nin `", failed_path_, "`"), ErrorKind::invalid_input);
}

Error Reader::fail(const toml::source_region& at, std::string message) {
  at_ = at;
  // Rendered now, because the callers pop their keys from path_ while the error is on its way up.
  failed_path_ = toml_display_key_path(path_);
  return Error(std::move(message), ErrorKind::invalid_input);
}

std::string Reader::describe(const toml::node& n) const {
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
      // Dates, times and date-times end up here and are quoted as the file spells them.
      return cat("datetime `", toml_source_text(text_, n.source()), "`");
  }
}

Error Reader::invalid_type(const toml::node& n, std::string_view expected) {
  return fail(n.source(), cat("invalid type: ", describe(n), ", expected ", expected));
}

Status Reader::each_entry(const toml::table& t, const std::function<Status(const toml::key&, const toml::node&)>& f) {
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
    // Popped before the status is looked at, so path_ is restored on failure as well.
    path_.pop_back();
    if (!s) return s;
  }
  return ok();
}

Status Reader::read_record(const toml::node& n, std::string_view what, std::span<const Key> keys, bool array_form,
                           const Visit& visit) {
  const size_t count = keys.size();
  // When array_form is off, an array goes on to the table branch and is refused there as an
  // invalid type.
  if (const toml::array* a = n.as_array(); a && array_form) {
    // Array form: the fields in order; extra elements are ignored.
    for (size_t k = 0; k < count && k < a->size(); ++k) {
      path_.emplace_back(keys[k].name);
      Status s = visit(k, *a->get(k));
      path_.pop_back();
      if (!s) return s;
    }
    // Starts at the first key without an element: with four keys and two elements, indexes 2 and 3
    // are checked, and the array is refused if either is required.
    for (size_t k = a->size(); k < count; ++k) {
      if (keys[k].required)
        return fail(n.source(), cat("invalid length ", a->size(), ", expected ", what, " with ", count, " elements"));
    }
    return ok();
  }
  const toml::table* t = n.as_table();
  if (!t) return invalid_type(n, what);
  std::vector<bool> seen(count, false);
  TRY(each_entry(*t, [&](const toml::key& key, const toml::node& value) -> Status {
    size_t idx = 0;
    while (idx < count && keys[idx].name != key.str()) ++idx;
    if (idx == count) return fail(key.source(), unknown_field(key.str(), keys));
    seen[idx] = true;
    return visit(idx, value);
  }));
  // Reached only once the keys present have been read without error, so an unknown key or a bad
  // value is reported ahead of a missing field. Of several missing fields, the first in table
  // order is named.
  for (size_t k = 0; k < count; ++k) {
    if (keys[k].required && !seen[k]) return fail(n.source(), cat("missing field `", keys[k].name, "`"));
  }
  return ok();
}

Status Reader::read_entries(const toml::node& n, const VisitEntry& visit) {
  const toml::table* t = n.as_table();
  if (!t) return invalid_type(n, "a map");
  return each_entry(*t, [&](const toml::key& k, const toml::node& v) { return visit(k.str(), v); });
}

Status Reader::read_elements(const toml::node& n, const std::function<Status(const toml::node& element)>& visit) {
  const toml::array* a = n.as_array();
  if (!a) return invalid_type(n, "a sequence");
  // Elements add nothing to path_, so a key path reported for a bad element ends at the array's
  // own key.
  for (const toml::node& e : *a) TRY(visit(e));
  return ok();
}

Result<std::string> Reader::text(const toml::node& n, std::string_view expected) {
  if (const auto* s = n.as_string()) return s->get();
  return invalid_type(n, expected);
}

Result<uint64_t> Reader::unsigned_int(const toml::node& n, uint64_t max, std::string_view name) {
  const auto* i = n.as_integer();
  if (!i) return invalid_type(n, name);
  const int64_t v = i->get();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
  // pass when max is the largest u64.
  if (v < 0 || static_cast<uint64_t>(v) > max)
    return fail(n.source(), cat("invalid value: integer `", v, "`, expected ", name));
  return static_cast<uint64_t>(v);
}

}  // namespace vorsa::toml_schema
