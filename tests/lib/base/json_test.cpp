/*
 * Pins down how JSON text becomes typed data. parse yields a Value tree that keeps repeated keys
 * and source positions; the as_ functions turn one Value into a C++ type, and StructReader matches
 * an object or array against a field list and hands members to a callback by index. parse_generic
 * yields an nlohmann::json instead and refuses repeated keys, while from_generic turns such a
 * document into a Value without positions.
 */
#include "lib/base/json.hpp"

#include <gtest/gtest.h>

namespace vorsa::json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// A byte order mark isn't skipped, and an empty document reports column 0. Otherwise columns count
// from 1 and name the byte at which the fault shows: in [1,] that is the closing bracket, column
// 4.
TEST(JsonParse, RefusesMalformedDocumentsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// The parser doesn't judge repeated keys: both `a` members stay, making three with `b`, which
// leaves it to later readers to refuse the repeat.
TEST(JsonParse, AcceptsSurroundingWhitespaceAndKeepsRepeatedKeys) {
  auto v = parse(" \t\r\n{\"a\":1,\"a\":\"x\",\"b\":[true,null,-5,1.5,18446744073709551615]}\n ");
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[1].value.str, "x");
  const auto& b = v->members[2].value.items;
  EXPECT_EQ(b[2].i, -5);
  EXPECT_EQ(b[3].num, Value::Num::floating);
  EXPECT_EQ(b[4].u, 18446744073709551615u);
  EXPECT_EQ(v->pos.line, 2u);
}

TEST(JsonParse, DeepNestingIsRefusedWithoutCrashing) {
  // Nesting is allowed to 128 levels, so the 129th bracket is refused however long the input is.
  // The two shorter inputs check both sides of that limit.
  std::string deep(100000, '[');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string ok128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok128));
  EXPECT_FALSE(parse(std::string(129, '[') + std::string(129, ']')));
}

// The escapes d83d and de00 form a surrogate pair for one code point: 0x10000 + (0x3d << 10) +
// 0x200 = 0x1f600, encoded as F0 9F 98 80.
TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// Ranges are tested at their edges: 4294967295 is 2^32 - 1 and fits u32, one more doesn't. An
// integer out of range is an invalid value, whereas 1.0 is an invalid type, since floating point
// isn't converted even when whole.
TEST(JsonDecode, IntegerRangesAndTypes) {
  auto num = [](std::string_view t) { return *parse(t); };
  EXPECT_EQ(*as_u32(num("4294967295")), 4294967295u);
  EXPECT_EQ(as_u32(num("4294967296")).error().to_string(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(as_u64(num("-1")).error().to_string(), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(as_u64(num("1.0")).error().to_string(),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(*as_i32(num("-2147483648")), INT32_MIN);
  EXPECT_FALSE(as_i32(num("2147483648")));
  EXPECT_EQ(as_u16(num("\"x\"")).error().to_string(), "invalid type: string \"x\", expected u16 at line 1 column 3");
  EXPECT_EQ(as_bool(num("null")).error().to_string(), "invalid type: null, expected a boolean at line 1 column 4");
  // From a generic value there is no position.
  EXPECT_EQ(as_string(from_generic(nlohmann::json(5))).error().to_string(),
            "invalid type: integer `5`, expected a string");
  // The repeat that parse lets through is caught here, at the closing quote of the second key.
  EXPECT_EQ(as_string_map(num(R"({"a":"1","a":"2"})")).error().to_string(), "duplicate key `a` at line 1 column 12");
}

// Positions in this list are the indices read_rec switches on and the slots of the array form, so
// list and switch must change together.
constexpr StructReader::Field kFields[] = {
    {"id", StructReader::Presence::required},
    {"tag", StructReader::Presence::required},
    {"env", StructReader::Presence::defaulted},
    {"note", StructReader::Presence::optional},
};

struct Rec {
  uint64_t id = 0;
  std::string tag;
  std::map<std::string, std::string> env;
  std::optional<std::string> note;
};

// A TRY inside the callback returns from the lambda, so the outer TRY is needed to carry the error
// out of read_rec. A null `note` must not reach the callback: case 3 would either fail or set the
// member.
Result<Rec> read_rec(const Value& v, StructReader::Unknown unknown = StructReader::Unknown::skip) {
  Rec r;
  TRY(StructReader("struct Rec", kFields, unknown).read(v, [&](size_t i, const Value& e) -> Status {
    switch (i) {
      case 0:
        r.id = TRY(as_u64(e));
        break;
      case 1:
        r.tag = TRY(as_string(e));
        break;
      case 2:
        r.env = TRY(as_string_map(e));
        break;
      case 3:
        r.note = TRY(as_string(e));
        break;
    }
    return ok();
  }));
  return r;
}

std::string rec_error(std::string_view text, StructReader::Unknown unknown = StructReader::Unknown::skip) {
  auto v = parse(text);
  if (!v) return v.error().to_string();
  auto r = read_rec(*v, unknown);
  return r ? std::string("<ok>") : r.error().to_string();
}

// Null is accepted for the optional `note` but not for the defaulted `env`, and a null `note`
// still counts as seen, so a second one is a duplicate. The array form may stop once the required
// members are there: [1,"t"] passes, [1] doesn't.
TEST(JsonStruct, ReaderRules) {
  using U = StructReader::Unknown;
  struct Case {
    std::string text;
    U unknown;
    std::string message;
  } cases[] = {
      {R"({"id":1,"tag":"t"})", U::skip, "<ok>"},
      {R"({"id":1,"tag":"t","x":{"deep":[1]}})", U::skip, "<ok>"},
      {R"({"id":1,"tag":"t","x":1})", U::refuse,
       "unknown field `x`, expected one of `id`, `tag`, `env`, `note` at line 1 column 21"},
      {R"({"id":1,"id":2,"tag":"t"})", U::skip, "duplicate field `id` at line 1 column 12"},
      {R"({"note":null,"note":"a","id":1,"tag":"t"})", U::skip, "duplicate field `note` at line 1 column 19"},
      // Declaration order decides which missing member is named.
      {R"({"env":{}})", U::skip, "missing field `id` at line 1 column 10"},
      {R"({"id":1})", U::skip, "missing field `tag` at line 1 column 8"},
      {R"({"id":1,"tag":"t","env":null})", U::skip, "invalid type: null, expected a map at line 1 column 28"},
      {R"({"id":null,"tag":"t"})", U::skip, "invalid type: null, expected u64 at line 1 column 10"},
      {R"("x")", U::skip, "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"([1,"t"])", U::skip, "<ok>"},
      {R"([1])", U::skip, "invalid length 1, expected struct Rec with 4 elements at line 1 column 3"},
      {R"([1,"t",{},null,5])", U::skip, "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec_error(c.text, c.unknown), c.message) << c.text;

  // Without positions the surplus fifth element gives a length error, where the same array read
  // from text reports trailing characters at column 16.
  auto from_value = read_rec(from_generic(nlohmann::json::array({1, "t", nlohmann::json::object(), nullptr, 5})));
  EXPECT_EQ(from_value.error().to_string(), "invalid length 5, expected fewer elements in array");
  auto r = read_rec(*parse(R"({"note":null,"tag":"t","id":7})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->id, 7u);
}

TEST(JsonStruct, FirstMissingFieldFollowsDeclarationNotKeyOrDocumentOrder) {
  // Declared zeta before alpha: neither alphabetical order nor the order of
  // the members present may decide which missing one is named.
  constexpr StructReader::Field fields[] = {
      {"mid", StructReader::Presence::optional},
      {"zeta", StructReader::Presence::required},
      {"alpha", StructReader::Presence::required},
  };
  auto missing = [&](std::string_view text) {
    // The callback accepts what it is handed, so errors here come from the reader's own rules.
    auto r = StructReader("struct Z", fields, StructReader::Unknown::skip).read(*parse(text), [](size_t, const Value&) {
      return ok();
    });
    return r ? std::string("<ok>") : r.error().to_string();
  };
  EXPECT_EQ(missing("{}"), "missing field `zeta` at line 1 column 2");
  EXPECT_EQ(missing(R"({"mid":1})"), "missing field `zeta` at line 1 column 9");
  EXPECT_EQ(missing(R"({"zeta":1})"), "missing field `alpha` at line 1 column 10");
  EXPECT_EQ(missing(R"({"alpha":1,"zeta":2})"), "<ok>");
}

TEST(JsonGeneric, DeepNestingIsRefusedWithoutCrashing) {
  for (char open : {'[', '{'}) {
    std::string deep = open == '[' ? std::string(100000, '[') : [] {
      std::string s;
      for (int i = 0; i < 100000; ++i) s += "{\"a\":";
      return s;
    }();
    auto r = parse_generic(deep);
    ASSERT_FALSE(r);
    // The position is left out of the check because a bracket and a keyed object take different
    // numbers of bytes per level.
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos) << r.error().to_string();
  }
}

TEST(JsonGeneric, RoundTripAndRepeatedKeys) {
  auto g = parse_generic(R"({"b":[1,-2,true,null,"s"],"a":{}})");
  ASSERT_TRUE(g);
  // Keys come back sorted, `a` before `b`, though the text had them the other way round;
  // ordered_json below keeps insertion order.
  EXPECT_EQ(to_compact(*g), R"({"a":{},"b":[1,-2,true,null,"s"]})");
  EXPECT_EQ(to_pretty(*g), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    -2,\n    true,\n    null,\n    \"s\"\n  ]\n}\n");
  EXPECT_EQ(parse_generic(R"({"a":{"k":1,"k":2}})").error().to_string(), "duplicate key `k` at line 1 column 15");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(to_compact(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace vorsa::json
