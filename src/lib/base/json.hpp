// Strict JSON reading, and the two ways JSON is written.
//
// Reading: `parse` turns one JSON document into a `Value` tree that keeps
// every object member in document order -- repeated keys included, so the
// decoders can refuse them -- and the position of every value, so decode
// errors can say " at line L column C". Nesting deeper than 128 levels, a
// byte-order mark, invalid UTF-8 in strings and anything but white space
// after the document are refused. Values converted from an already parsed
// nlohmann::json carry no position, and their errors carry none either.
//
// Decoding: the `as_*` readers and `StructReader` produce the decoders'
// messages ("missing field `k`", "duplicate field `k`", "unknown field `k`,
// expected one of ...", "invalid type: string \"x\", expected u32",
// "invalid value: integer `-1`, expected u64", "invalid length 3, expected
// struct X with 8 elements"), all with ErrorKind::decode.
//
// Writing: `to_pretty` (two-space indent, one final newline; generic values
// keep their keys in ascending byte order, as nlohmann::json does) and
// `to_compact` (no white space; with nlohmann::ordered_json the keys stay in
// the order they were added).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa::json {

constexpr int kMaxDepth = 128;

// 1-based line and column of the last character of a value (the closing
// quote, bracket or brace; the last digit). Line 0 means "not from text".
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
};

enum class Type { null, boolean, number, string, array, object };

class Value {
 public:
  enum class Num { unsigned_int, negative_int, floating };
  struct Member;

  Type type = Type::null;
  bool boolean = false;
  Num num = Num::unsigned_int;
  uint64_t u = 0;   // unsigned_int
  int64_t i = 0;    // negative_int (always < 0)
  double d = 0;     // floating
  std::string str;
  std::vector<Value> items;      // array
  std::vector<Member> members;   // object, document order, repeats kept
  Pos pos;

  bool is_null() const { return type == Type::null; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  bool is_string() const { return type == Type::string; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const;
};

struct Value::Member {
  std::string key;
  Pos key_pos;  // position of the key's closing quote
  Value value;
};

// Parses exactly one document; only spaces, tabs, line feeds and carriage
// returns may surround it.
Result<Value> parse(std::string_view text);

// Converts a generic value (no positions).
Value from_generic(const nlohmann::json& j);
// Converts to a generic value; a repeated key anywhere is refused.
Result<nlohmann::json> to_generic(const Value& v);
// Parses text straight into a generic value, with the strict rules above.
Result<nlohmann::json> parse_generic(std::string_view text);

// Error with ErrorKind::decode, positioned at `at` when it came from text.
Error error_at(const Pos& at, std::string message);
// serde-style description of what was found: "string \"x\"", "integer `5`",
// "boolean `true`", "null", "map", "sequence", "floating point `1.5`".
std::string describe(const Value& v);
// "invalid type: <found>, expected <what>"
Error invalid_type(const Value& v, std::string_view expected);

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
  enum class Presence { required, defaulted, optional };
  struct Field {
    std::string_view name;
    Presence presence;
  };
  enum class Unknown { skip, refuse };
  // Called once for each member present. Optional members given as null are
  // not passed on (they stay absent) but still count as seen.
  using Visit = std::function<Status(size_t index, const Value& value)>;

  // `expected` names the record in type errors, e.g. "struct SessionRecord".
  StructReader(std::string_view expected, std::span<const Field> fields, Unknown unknown)
      : expected_(expected), fields_(fields), unknown_(unknown) {}

  Status read(const Value& v, const Visit& visit) const;

 private:
  std::string_view expected_;
  std::span<const Field> fields_;
  Unknown unknown_;
};

// Writers.
std::string to_pretty(const nlohmann::json& j);
std::string to_pretty(const nlohmann::ordered_json& j);
std::string to_compact(const nlohmann::json& j);
std::string to_compact(const nlohmann::ordered_json& j);

}  // namespace vorsa::json
