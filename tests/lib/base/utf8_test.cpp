#include "lib/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsa {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},                                              // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate: each byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(lossy_utf8(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

TEST(Utf8, OsToUtf8) {
  EXPECT_EQ(*os_to_utf8("caf\xc3\xa9", "command argument"), "caf\xc3\xa9");
  auto bad = os_to_utf8("\xff", "command argument");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "command argument must be valid UTF-8");
}

// What a consumer of the step decoder sees when the bytes arrive in pieces:
// each code point, U+FFFD for each invalid subpart, one U+FFFD for a
// sequence the input ends inside.
std::u32string step_decode(const std::vector<std::string>& pieces) {
  Utf8Decoder d;
  std::u32string out;
  for (const std::string& piece : pieces) {
    for (size_t i = 0; i < piece.size();) {
      switch (d.feed(static_cast<uint8_t>(piece[i]))) {
        case Utf8Decoder::Step::more:
          ++i;
          break;
        case Utf8Decoder::Step::done:
          out.push_back(d.code_point());
          ++i;
          break;
        case Utf8Decoder::Step::invalid:
          out.push_back(kReplacementCharacter);
          ++i;
          break;
        case Utf8Decoder::Step::broken:
          out.push_back(kReplacementCharacter);
          break;
      }
    }
  }
  if (d.pending()) out.push_back(kReplacementCharacter);
  return out;
}

TEST(Utf8, StepDecoderAgreesWithTheWholeStringHelpers) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac",
      "a\xffz",
      "\xe2\x82",          // truncated at the end
      "\xe2\x82z",         // cut short by ASCII
      "\xe2\x82\x1b[m",    // cut short by a control sequence
      "\xed\xa0\x80",      // surrogate
      "\xc0\xaf\xc1\xbf",  // overlong two-byte forms
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf5\x80",          // lead byte of nothing
      "\xf0\x9f\x98",      // three of four
      "\xc3\xc3\xa9",      // a lead byte where a continuation belongs
      "\x80\xbf",          // stray continuations
  };
  for (const std::string& in : cases) {
    std::string whole;
    for (char32_t c : step_decode({in})) append_utf8(whole, c);
    EXPECT_EQ(whole, lossy_utf8(in)) << testing::PrintToString(in);
    // Split at every byte, the stream decodes the same as in one piece.
    std::vector<std::string> bytes;
    for (char c : in) bytes.emplace_back(1, c);
    EXPECT_EQ(step_decode(bytes), step_decode({in})) << testing::PrintToString(in);

    auto points = decode_utf8(in);
    EXPECT_EQ(points.has_value(), is_valid_utf8(in)) << testing::PrintToString(in);
    if (points) {
      EXPECT_EQ(*points, step_decode({in}));
    }
    char32_t first = 0;
    size_t n = decode_utf8_prefix(in, &first);
    if (n != 0) {
      EXPECT_EQ(first, step_decode({in}).front());
    }
  }
  EXPECT_EQ(*decode_utf8("a\xc3\xa9\xf0\x9f\x98\x80"), U"a\u00e9\U0001F600");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  name\t\n", "name"},
      {"\xc2\xa0\xe3\x80\x80name\xe2\x80\xa8", "name"},  // NBSP, ideographic space, line separator
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},          // zero-width space is not White_Space
      {"a b", "a b"},
      {" \xff ", "\xff"},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_space(in), want) << testing::PrintToString(in);
  for (char32_t c : {U'\u0085', U'\u1680', U'\u2000', U'\u200a', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'\u200b', U'\u180e', U'\ufeff', U'x'})
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace vorsa
