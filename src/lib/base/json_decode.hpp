// Decoding values of the strict JSON tree (json_reader.hpp).
//
// The `as_*` readers and `StructReader` produce the decoders' messages
// ("missing field `k`", "duplicate field `k`", "unknown field `k`, expected
// one of ...", "invalid type: string \"x\", expected u32", "invalid value:
// integer `-1`, expected u64", "invalid length 3, expected struct X with 8
// elements"), all with ErrorKind::decode. Records decode through their field
// tables (json_record.hpp), which run a StructReader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/enum_names.hpp"
#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"

namespace vorsa::json {

// Converts a generic value (no positions).
Value from_generic(const nlohmann::json& j);
// Converts to a generic value; a repeated key anywhere is refused.
Result<nlohmann::json> to_generic(const Value& v);
// Parses text straight into a generic value, with the strict rules of parse.
Result<nlohmann::json> parse_generic(std::string_view text);

// serde-style description of what was found: "string \"x\"", "integer `5`",
// "boolean `true`", "null", "map", "sequence", "floating point `1.5`".
std::string describe(const Value& v);
// "invalid type: <found>, expected <what>"
Error invalid_type(const Value& v, std::string_view expected);
// "unknown variant `<found>`, expected " and the variants: "`a`", "`a` or
// `b`", or "one of `a`, `b`, `c`" (with none: "there are no variants").
Error unknown_variant(const Pos& at, std::string_view found, std::span<const std::string_view> variants);
// The value of a named enumeration (enum_names.hpp) that `name`, read at
// `at`, names; any other name is an unknown variant.
template <NamedEnum E>
Result<E> enum_value(std::string_view name, const Pos& at) {
  if (auto value = enum_named<E>(name)) return *value;
  return unknown_variant(at, name, enum_name_list<E>());
}

Result<uint64_t> as_u64(const Value& v);
Result<uint32_t> as_u32(const Value& v);
Result<uint16_t> as_u16(const Value& v);
Result<int32_t> as_i32(const Value& v);
Result<int64_t> as_i64(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);
Result<std::vector<std::string>> as_string_list(const Value& v);
// A map of strings; a repeated key is refused.
Result<std::map<std::string, std::string>> as_string_map(const Value& v);

// Reads a struct-like value: an object whose keys name members, or the
// positional form, an array of the members in declaration order.
class StructReader {
 public:
  // required: present, not null. defaulted: may be missing, not null.
  // optional: may be missing or null (absent).
  enum class Presence { required, defaulted, optional };
  struct Field {
    std::string_view name;
    Presence presence;
  };
  enum class Unknown { skip, refuse };
  // How a member's own refusal reads: as its reader words it ("invalid
  // type: ..."), or under "field `k`", so that it names the key.
  enum class Naming { plain, keyed };
  // Called once for each member present. Optional members given as null
  // are not passed on (they stay absent) but still count as seen.
  using Visit = std::function<Status(size_t index, const Value& value)>;

  // `expected` names the record in type errors, e.g. "struct SessionRecord".
  StructReader(std::string_view expected, std::span<const Field> fields, Unknown unknown, Naming naming = Naming::plain)
      : expected_(expected), fields_(fields), unknown_(unknown), naming_(naming) {}

  Status read(const Value& v, const Visit& visit) const;

 private:
  Status visit_member(const Visit& visit, size_t index, const Value& value) const;

  std::string_view expected_;
  std::span<const Field> fields_;
  Unknown unknown_;
  Naming naming_;
};

}  // namespace vorsa::json
