#include "lib/base/utf8.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},                          // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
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

}  // namespace
}  // namespace vorsa
