/*
 * Pins down the integer and byte-size parsers and the reader of numeric test variables, mostly
 * through tables that pair an input with a value or an exact error text. Integer parsing is
 * strict: the whole text must be digits, apart from a sign where the target or the caller allows
 * one. Byte sizes are looser, with surrounding blanks and a unit suffix accepted. Limits are tried
 * on both sides, with the last value that fits and the first that doesn't.
 */
#include "lib/base/integer.hpp"
#include "lib/base/test_seams.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

namespace vorsa {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

// A row with a value expects success and leaves error null; a row without one expects failure with
// exactly that error text.
struct U64Case {
  const char* text;
  IntSign sign;
  std::optional<uint64_t> value;
  const char* error;
};

// For an unsigned target a minus sign is a bad digit, not a number too small, and this holds for
// "-0" too. Leading zeros are harmless, so "007" is 7.
TEST(Integer, U64Table) {
  const U64Case cases[] = {
      {"0", IntSign::digits_only, 0, nullptr},
      {"42", IntSign::digits_only, 42, nullptr},
      {"007", IntSign::digits_only, 7, nullptr},
      {"18446744073709551615", IntSign::digits_only, UINT64_MAX, nullptr},
      {"18446744073709551616", IntSign::digits_only, {}, kLarge},
      {"99999999999999999999999", IntSign::digits_only, {}, kLarge},
      {"", IntSign::digits_only, {}, kEmpty},
      {"", IntSign::allow_plus, {}, kEmpty},
      {"-1", IntSign::digits_only, {}, kDigit},
      {"-0", IntSign::digits_only, {}, kDigit},
      {"+1", IntSign::digits_only, {}, kDigit},
      {"+1", IntSign::allow_plus, 1, nullptr},
      {"+", IntSign::allow_plus, {}, kDigit},
      {"++1", IntSign::allow_plus, {}, kDigit},
      {" 1", IntSign::digits_only, {}, kDigit},
      {"1 ", IntSign::digits_only, {}, kDigit},
      {"1\n", IntSign::digits_only, {}, kDigit},
      {"0x10", IntSign::digits_only, {}, kDigit},
      {"1e3", IntSign::digits_only, {}, kDigit},
      {"1_000", IntSign::digits_only, {}, kDigit},
      {"\xd9\xa1", IntSign::digits_only, {}, kDigit},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_u64(c.text, c.sign);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.value);
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when r does hold a
      // value.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    }
  }
}

TEST(Integer, EmbeddedNulIsABadDigit) {
  // The literal is split because "\02" would be read as one octal escape. The length of 3 carries
  // the view past the NUL; a parser that stopped there would wrongly return 1.
  auto r =
      parse_u32(std::string_view("1\0"
                                 "2",
                                 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kDigit);
}

TEST(Integer, NarrowTargetsBoundExactly) {
  EXPECT_EQ(*parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536").error().to_string(), kLarge);
  EXPECT_EQ(*parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296").error().to_string(), kLarge);
  EXPECT_EQ(*parse_integer<uint8_t>("255"), 255);
  EXPECT_EQ(parse_integer<uint8_t>("256").error().to_string(), kLarge);
}

// Only a signed target can report a number too small. The negative bound reaches one further than
// the positive: -2147483648 parses, while 2147483648 is too large. A plus still needs allow_plus.
TEST(Integer, SignedTargetsTakeMinusAndBothBounds) {
  EXPECT_EQ(*parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(*parse_i32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_i32("2147483648").error().to_string(), kLarge);
  EXPECT_EQ(parse_i32("-2147483649").error().to_string(), kSmall);
  EXPECT_EQ(*parse_integer<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_integer<int64_t>("9223372036854775808").error().to_string(), kLarge);
  EXPECT_EQ(*parse_i32("-0"), 0);
  EXPECT_EQ(parse_i32("-").error().to_string(), kDigit);
  EXPECT_EQ(parse_i32("--1").error().to_string(), kDigit);
  EXPECT_EQ(parse_i32("+5").error().to_string(), kDigit);
  EXPECT_EQ(*parse_i32("+5", IntSign::allow_plus), 5);
}

TEST(Integer, ParsesByteSizes) {
  // Suffixes are powers of 1024 in either case, so "2kb" is 2 * 1024 = 2048. 16777215T just fits,
  // but 16777216T is 2^24 * 2^40 = 2^64, one past the largest value, and so is 17179869184G.
  // Digits that don't fit by themselves fail earlier, with the integer parser's message. Text that
  // starts with no digit, such as "G" or "-1", fails on its empty number before the suffix is
  // judged.
  const std::pair<const char*, std::variant<uint64_t, const char*>> cases[] = {
      {"512", uint64_t{512}},
      {"0", uint64_t{0}},
      {"  10 MiB \t", uint64_t{10485760}},
      {"4g", uint64_t{4294967296}},
      {"4GiB", uint64_t{4294967296}},
      {"2kb", uint64_t{2048}},
      {"7B", uint64_t{7}},
      {"1t", uint64_t{1099511627776}},
      {"16777215T", uint64_t{16777215} << 40},
      {"", "empty byte size"},
      {"   ", "empty byte size"},
      {"1.5G", "unknown byte-size suffix .5g"},
      {"3 bytes", "unknown byte-size suffix bytes"},
      {"G", "cannot parse integer from empty string"},
      {"-1", "cannot parse integer from empty string"},
      {"+1", "cannot parse integer from empty string"},
      {"17179869184G", "byte size overflow"},
      {"16777216T", "byte size overflow"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_byte_size(text);
    // The alternative held by the row picks the branch: a number means success, a string means
    // that error text.
    if (auto* v = std::get_if<uint64_t>(&want)) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *v);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), std::get<const char*>(want));
    }
  }
}

// A seam variable's number counts only when it is a whole, in-range one
// (the tests are built with the seams).
TEST(Integer, TestSeamNumberTakesOnlyDigitsFromOneToTheMaximum) {
  constexpr const char* kVariable = "VORSA_INTEGER_TEST_NUMBER";
  // A null entry stands for an unset variable, as distinct from one set to the empty string. The
  // maximum itself is accepted, and 501 yields nothing instead of being lowered to 500.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt},  {"1", 1}, {"500", 500},
      {"501", std::nullopt},   {"+5", std::nullopt}, {"5 ", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) {
      ASSERT_EQ(::setenv(kVariable, value, 1), 0);
    } else {
      // The variable must be removed explicitly, since a value set by an earlier row would
      // otherwise stay in the process environment.
      ASSERT_EQ(::unsetenv(kVariable), 0);
    }
    EXPECT_EQ(test_seam_number(kVariable, 500), want);
  }
  ::unsetenv(kVariable);
}

}  // namespace
}  // namespace vorsa
