/*
 * Exercises a table-driven mapping between C++ structs and JSON: a constexpr table ties members to
 * keys, and a Record over it decodes, writes and checks values. Text goes through parse to a Value
 * with positions, which decode reads strictly and decode_lenient reads member by member. Writing
 * follows the table, with a codec where a member names one. A Record can itself be the codec of a
 * nested member or one part of a larger object.
 */
#include "lib/base/json_record.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "lib/base/json.hpp"

namespace vorsa::json {
namespace {

struct Inner {
  uint16_t n = 0;
  bool operator==(const Inner&) const = default;
};

// Text written in upper case, read back as it stands; "BAD" cannot be written.
struct Shout {
  static Result<std::string> read(const Value& v) { return as_string(v); }
  static void write(nlohmann::ordered_json& slot, const std::string& s) {
    std::string up = s;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    slot = up;
  }
  // Refusal has its own function because write returns nothing and so can't report a failure.
  static Status check(const std::string& s) { return s == "bad" ? Error("bad cannot be written") : ok(); }
};

struct Sample {
  uint32_t id = 0;
  std::string name;
  std::optional<uint64_t> size;
  std::optional<int32_t> code;
  // The non-empty initial value lets the tests tell a missing key, which leaves {"default"}, from
  // an empty list.
  std::vector<std::string> tags = {"default"};
  Inner inner;
  bool operator==(const Sample&) const = default;
};

constexpr Field<Inner> kInnerFields[] = {field<&Inner::n>("n")};
// This record refuses unknown keys while the outer one skips them, so the tests show that nested
// records keep their own policy.
constexpr Record kInner("struct Inner", kInnerFields, Unknown::refuse);

// Table order gives both the slots of the array form and the order of written keys. When absent,
// size is left out on writing, whereas code is written as null.
constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::name, Shout>("name"),
    field<&Sample::size>("size"),
    field<&Sample::code>("code").null_when_absent(),
    field<&Sample::tags>("tags").defaulted(),
    field<&Sample::inner, RecordCodec<kInner>>("inner"),
};
constexpr Record kSample("struct Sample", kSampleFields, Unknown::skip);

std::string decode_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error().to_string();
  auto r = kSample.decode(*v);
  return r ? std::string("<ok>") : r.error().to_string();
}

TEST(JsonRecord, DecodesBothFormsWithTheStrictReadersMessages) {
  auto obj = kSample.decode(*parse(R"({"inner":{"n":7},"zz":1,"name":"a","size":null,"id":3})"));
  ASSERT_TRUE(obj) << obj.error().to_string();
  EXPECT_EQ(*obj, (Sample{3, "a", std::nullopt, std::nullopt, {"default"}, {7}}));
  auto pos = kSample.decode(*parse(R"([3,"a",5,-1,["t"],[7]])"));
  ASSERT_TRUE(pos) << pos.error().to_string();
  EXPECT_EQ(*pos, (Sample{3, "a", 5, -1, {"t"}, {7}}));

  // Columns mark the last character read when the problem is noticed: the second `id` in
  // {"id":1,"id":2 ends at column 12, and a missing field is known at the closing brace, column 28
  // of the first case.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"a","inner":{"n":1}})", "missing field `id` at line 1 column 28"},
      {R"({"id":1,"id":2,"name":"a","inner":{"n":1}})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"name":"a","tags":null,"inner":{"n":1}})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":1,"name":"a","inner":{"n":1,"m":2}})", "unknown field `m`, expected one of `n` at line 1 column 37"},
      {R"({"id":1,"name":"a","inner":{"n":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 37"},
      {R"([1])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(decode_error(text), message) << text;
}

TEST(JsonRecord, WritesInTableOrderThroughTheCodecsAndChecksFirst) {
  Sample s{3, "a", std::nullopt, std::nullopt, {}, {7}};
  EXPECT_EQ(to_compact(kSample.write(s)), R"({"id":3,"name":"A","code":null,"tags":[],"inner":{"n":7}})");
  s.size = 9;
  s.code = -2;
  // nlohmann::json sorts its object keys, so table order is lost here; the codecs still apply, as
  // the upper-case name shows.
  EXPECT_EQ(to_compact(kSample.write<nlohmann::json>(s)),
            R"({"code":-2,"id":3,"inner":{"n":7},"name":"A","size":9,"tags":[]})");
  EXPECT_TRUE(kSample.check(s));
  s.name = "bad";
  EXPECT_EQ(kSample.check(s).error().to_string(), "bad cannot be written");
}

// The reading of a reader that takes what it can: never an error, and a
// member that is not there with its type keeps its initial value (a nested
// record is taken whole or not at all).
TEST(JsonRecord, TheLenientReadingTakesEachMemberThatReadsAndPassesOverTheRest) {
  // In the third case `inner` has a good `n` but an unknown `m`, so n stays 0 instead of becoming
  // 1. An array yields the initial values, even one that decode would accept.
  const std::pair<const char*, Sample> cases[] = {
      {R"({"zz":1,"inner":{"n":7},"tags":["t"],"code":-1,"size":5,"name":"a","id":3})", {3, "a", 5, -1, {"t"}, {7}}},
      {R"({"size":5,"code":null})", {0, "", 5, std::nullopt, {"default"}, {}}},
      {R"({"id":"3","name":null,"size":-5,"code":1.5,"tags":[1],"inner":{"n":1,"m":2}})", Sample{}},
      {R"({"id":3,"inner":{"n":70000}})", {3, "", std::nullopt, std::nullopt, {"default"}, {}}},
      {R"([3,"a",5,-1,["t"],[7]])", Sample{}},
      {R"("x")", Sample{}},
      {"null", Sample{}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kSample.decode_lenient(*parse(text)), expected) << text;
}

struct Note {
  std::string text;
  std::vector<std::string> tags;
  bool operator==(const Note&) const = default;
};
constexpr Field<Note> kNoteFields[] = {
    field<&Note::text>("text").omitted_when_empty(),
    field<&Note::tags>("tags").omitted_when_empty(),
};
constexpr Record kNote("struct Note", kNoteFields, Unknown::refuse);

TEST(JsonRecord, EmptyMembersCanBeLeftOut) {
  EXPECT_EQ(to_compact(kNote.write(Note{})), "{}");
  EXPECT_EQ(to_compact(kNote.write(Note{"", {"t"}})), R"({"tags":["t"]})");
  EXPECT_EQ(to_compact(kNote.write(Note{"x", {}})), R"({"text":"x"})");
  EXPECT_EQ(kNote.decode(*parse("{}")).value_or(Note{"?", {}}), Note{});
  // Leaving the key out is accepted, but an explicit null is still a type error.
  EXPECT_EQ(kNote.decode(*parse(R"({"text":null})")).error().to_string(),
            "invalid type: null, expected a string at line 1 column 12");
}

TEST(JsonRecord, ReadPartsReadsOneObjectIntoSeveralRecords) {
  constexpr StructReader::Field kTag[] = {{"kind", Presence::required}};
  // The already_read part gives `kind` a slot and a known name without storing it, so the two
  // numbers land in the slots after it.
  auto read = [&](std::string_view text) -> Result<std::pair<Inner, Inner>> {
    std::pair<Inner, Inner> out;
    TRY(read_parts(*parse(text), "struct Pair", Unknown::refuse,
                   {Part::already_read(kTag), kInner.part(out.first), kInner.part(out.second)}));
    return out;
  };
  // The same key in both parts: the first part takes it, a second one is a repeat.
  auto got = read(R"(["x",1,2])");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->first.n, 1);
  EXPECT_EQ(got->second.n, 2);
  // The single `n` goes to the first part, which leaves the second part's `n` missing.
  EXPECT_EQ(read(R"({"n":1,"kind":"x"})").error().to_string(), "missing field `n` at line 1 column 18");
  EXPECT_EQ(read(R"({"kind":"x","n":1,"n":2,"q":3})").error().to_string(), "duplicate field `n` at line 1 column 21");
  EXPECT_EQ(read(R"(["x",1])").error().to_string(),
            "invalid length 2, expected struct Pair with 3 elements at line 1 column 7");
}

}  // namespace
}  // namespace vorsa::json
