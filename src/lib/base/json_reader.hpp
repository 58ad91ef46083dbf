// Strict JSON reading.
//
// `parse` turns one JSON document into a `Value` tree that keeps every object
// member in document order -- repeated keys included, so the decoders can
// refuse them -- and the position of every value, so decode errors can say
// " at line L column C". Nesting deeper than 128 levels, a byte-order mark,
// invalid UTF-8 in strings and anything but white space after the document
// are refused. Values converted from an already parsed nlohmann::json
// (json_decode.hpp) carry no position, and their errors carry none either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
  uint64_t u = 0;  // unsigned_int
  int64_t i = 0;   // negative_int (always < 0)
  double d = 0;    // floating
  std::string str;
  std::vector<Value> items;     // array
  std::vector<Member> members;  // object, document order, repeats kept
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

// Error with ErrorKind::decode, positioned at `at` when it came from text.
Error error_at(const Pos& at, std::string message);

}  // namespace vorsa::json
