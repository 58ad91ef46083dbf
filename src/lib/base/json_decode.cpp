/*
 * Moves data between nlohmann's JSON values, the positioned Value tree and plain C++ types. The
 * typed readers check a Value's type and range and put its position into the error.
 * StructReader::read() matches an array or an object against a table of fields and hands each
 * value to the caller's visitor, which does the decoding. Failures travel up as Results, and the
 * first one ends the walk.
 */
#include "lib/base/json_decode.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "lib/base/display.hpp"

namespace vorsa::json {

// Copies the tree recursively. No positions are set, so errors about the result cannot point into
// a source text; read() words one of its messages differently for that case. Binary and discarded
// values become null.
Value from_generic(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      v.type = Type::null;
      break;
    case nlohmann::json::value_t::boolean:
      v.type = Type::boolean;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.type = Type::number;
      v.num = Value::Num::unsigned_int;
      v.u = j.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      int64_t x = j.get<int64_t>();
      v.type = Type::number;
      // A signed integer that is not below zero is stored as unsigned_int, so that negative_int
      // always means less than zero here. as_int() relies on this: it checks a negative_int
      // against the target's minimum only.
      if (x >= 0) {
        v.num = Value::Num::unsigned_int;
        v.u = static_cast<uint64_t>(x);
      } else {
        v.num = Value::Num::negative_int;
        v.i = x;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.type = Type::number;
      v.num = Value::Num::floating;
      v.d = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.type = Type::string;
      v.str = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.type = Type::array;
      v.items.reserve(j.size());
      for (const auto& e : j) v.items.push_back(from_generic(e));
      break;
    case nlohmann::json::value_t::object:
      v.type = Type::object;
      v.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) v.members.push_back({it.key(), Pos{}, from_generic(it.value())});
      break;
    case nlohmann::json::value_t::binary:
      v.type = Type::null;
      break;
  }
  return v;
}

Result<nlohmann::json> to_generic(const Value& v) {
  switch (v.type) {
    case Type::null:
      return nlohmann::json(nullptr);
    case Type::boolean:
      return nlohmann::json(v.boolean);
    case Type::number:
      if (v.num == Value::Num::unsigned_int) return nlohmann::json(v.u);
      if (v.num == Value::Num::negative_int) return nlohmann::json(v.i);
      return nlohmann::json(v.d);
    case Type::string:
      return nlohmann::json(v.str);
    case Type::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.items) a.push_back(TRY(to_generic(e)));
      return a;
    }
    case Type::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.members) {
        // Checked before the assignment, because o[m.key] would silently replace the earlier
        // member.
        if (o.contains(m.key)) return error_at(m.key_pos, cat("duplicate key `", m.key, "`"));
        o[m.key] = TRY(to_generic(m.value));
      }
      return o;
    }
  }
  return nlohmann::json(nullptr);
}

// Fails either on the syntax, in parse(), or on a repeated key, which to_generic() reports at the
// position of the later one.
Result<nlohmann::json> parse_generic(std::string_view text) {
  Value v = TRY(parse(text));
  return to_generic(v);
}

// Words a value for the "invalid type" messages. Scalars show their content, arrays and objects
// only their kind, which keeps the message short for large trees.
std::string describe(const Value& v) {
  switch (v.type) {
    case Type::null:
      return "null";
    case Type::boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Type::number:
      if (v.num == Value::Num::unsigned_int) return cat("integer `", v.u, "`");
      if (v.num == Value::Num::negative_int) return cat("integer `", v.i, "`");
      return cat("floating point `", format_float(v.d), "`");
    case Type::string: {
      std::string out = "string \"";
      for (char c : v.str) {
        // Only the quote and the backslash are escaped; other characters, newlines included, go
        // out as they are.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v.pos, cat("invalid type: ", describe(v), ", expected ", expected));
}

Error unknown_variant(const Pos& at, std::string_view found, std::span<const std::string_view> variants) {
  if (variants.empty()) return error_at(at, cat("unknown variant `", found, "`, there are no variants"));
  std::string expected;
  if (variants.size() == 1) {
    expected = cat("`", variants[0], "`");
  } else if (variants.size() == 2) {
    expected = cat("`", variants[0], "` or `", variants[1], "`");
  } else {
    expected = "one of ";
    // Three variants a, b and c read "one of `a`, `b`, `c`".
    for (size_t k = 0; k < variants.size(); ++k) expected += cat(k ? ", `" : "`", variants[k], "`");
  }
  return error_at(at, cat("unknown variant `", found, "`, expected ", expected));
}

namespace {
// `name` is the target type as the messages show it. A floating value is refused as a wrong type
// even when it is whole, such as 3.0; an integer out of range is an invalid value instead, such as
// 70000 for u16.
template <typename T>
Result<T> as_int(const Value& v, const char* name) {
  if (v.type != Type::number || v.num == Value::Num::floating) return invalid_type(v, name);
  if (v.num == Value::Num::unsigned_int) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return error_at(v.pos, cat("invalid value: integer `", v.u, "`, expected ", name));
    return static_cast<T>(v.u);
  }
  // For an unsigned target this branch is not compiled, so any negative number falls through to
  // the error below. For int32_t, -2147483648 passes and -2147483649 does not.
  if constexpr (std::is_signed_v<T>) {
    if (v.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v.i);
  }
  return error_at(v.pos, cat("invalid value: integer `", v.i, "`, expected ", name));
}
}  // namespace

Result<uint64_t> as_u64(const Value& v) { return as_int<uint64_t>(v, "u64"); }
Result<uint32_t> as_u32(const Value& v) { return as_int<uint32_t>(v, "u32"); }
Result<uint16_t> as_u16(const Value& v) { return as_int<uint16_t>(v, "u16"); }
Result<int32_t> as_i32(const Value& v) { return as_int<int32_t>(v, "i32"); }
Result<int64_t> as_i64(const Value& v) { return as_int<int64_t>(v, "i64"); }

Result<bool> as_bool(const Value& v) {
  if (v.type != Type::boolean) return invalid_type(v, "a boolean");
  return v.boolean;
}

Result<std::string> as_string(const Value& v) {
  if (v.type != Type::string) return invalid_type(v, "a string");
  return v.str;
}

Result<std::vector<std::string>> as_string_list(const Value& v) {
  if (v.type != Type::array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  // The first element that is not a string ends the read, with the error at that element's own
  // position.
  for (const auto& e : v.items) out.push_back(TRY(as_string(e)));
  return out;
}

Result<std::map<std::string, std::string>> as_string_map(const Value& v) {
  if (v.type != Type::object) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    // The value is read before the key is checked, so a repeated key whose value is not a string
    // reports the type error. emplace() leaves the first entry in place when the key exists.
    std::string s = TRY(as_string(m.value));
    if (!out.emplace(m.key, std::move(s)).second) return error_at(m.key_pos, cat("duplicate key `", m.key, "`"));
  }
  return out;
}

// Runs the visitor for one field and, unless naming is plain, wraps its failure in the field's
// name, so nested readers build up a path such as "field `a`: field `b`: ...".
Status StructReader::visit_member(const Visit& visit, size_t index, const Value& value) const {
  Status st = visit(index, value);
  if (st || naming_ == Naming::plain) return st;
  return std::move(st).context(cat("field `", fields_[index].name, "`"));
}

// Calls the visitor as values are met, before it knows whether later ones are valid or a required
// field is missing. On failure the visitor may thus have stored some fields already, and the
// caller should not use the half-filled target.
Status StructReader::read(const Value& v, const Visit& visit) const {
  const size_t n = fields_.size();
  if (v.type == Type::array) {
    // Positional form: element k is member k.
    if (v.items.size() > n) {
      // With positions known, the error points at the first surplus element, which exists because
      // the size is above n. Without them the length is the only useful thing to report.
      if (v.pos.known()) {
        return error_at(v.items[n].pos, "trailing characters");
      }
      return error_at(v.pos, cat("invalid length ", v.items.size(), ", expected fewer elements in array"));
    }
    for (size_t k = 0; k < v.items.size(); ++k) {
      const Value& e = v.items[k];
      // A null in an optional field is not passed on, so the target keeps whatever value it had
      // before.
      if (fields_[k].presence == Presence::optional && e.is_null()) continue;
      TRY(visit_member(visit, k, e));
    }
    // Optional fields may be left off the end. The length reported is the index of the first
    // required field without an element: with three fields, the last one required, and one element
    // given, it is 2.
    for (size_t k = v.items.size(); k < n; ++k) {
      if (fields_[k].presence == Presence::required)
        return error_at(v.pos, cat("invalid length ", k, ", expected ", expected_, " with ", n, " elements"));
    }
    return ok();
  }
  if (v.type != Type::object) return invalid_type(v, expected_);

  std::vector<bool> seen(n, false);
  for (const auto& m : v.members) {
    // n is no valid index and stands for "no such field".
    size_t idx = n;
    for (size_t k = 0; k < n; ++k) {
      if (fields_[k].name == m.key) {
        idx = k;
        break;
      }
    }
    if (idx == n) {
      // Skipped keys are not recorded in `seen`, so an unknown key may also occur more than once.
      if (unknown_ == Unknown::skip) continue;
      std::string names;
      for (size_t k = 0; k < n; ++k) {
        if (k) names += ", ";
        names += cat("`", fields_[k].name, "`");
      }
      return error_at(m.key_pos, cat("unknown field `", m.key, "`, expected one of ", names));
    }
    if (seen[idx]) return error_at(m.key_pos, cat("duplicate field `", m.key, "`"));
    // Marked before the null test, so an optional field given as null still counts as present and
    // a second copy of it is a duplicate. A null in a required field does reach the visitor, which
    // decides whether to accept it.
    seen[idx] = true;
    if (fields_[idx].presence == Presence::optional && m.value.is_null()) continue;
    TRY(visit_member(visit, idx, m.value));
  }
  // Runs after all members, since they may come in any order; of several missing fields, the first
  // in the table is reported.
  for (size_t k = 0; k < n; ++k) {
    if (!seen[k] && fields_[k].presence == Presence::required)
      return error_at(v.pos, cat("missing field `", fields_[k].name, "`"));
  }
  return ok();
}

}  // namespace vorsa::json
