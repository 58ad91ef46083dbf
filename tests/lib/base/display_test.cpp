#include "lib/base/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <string>
#include <utility>

namespace vorsa {
namespace {

TEST(Quoted, EscapesWhatWouldNotShowAsItself) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b[m del\x7f", R"("esc\u{1b}[m del\u{7f}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", R"("nbsp\u{a0}zwsp\u{200b}")"},  // a separator, a format character
      {"e\xcc\x81", R"("e\u{301}")"},                                   // a combining mark
      {"bad\xff\xc3", R"("bad\x{ff}\x{c3}")"},                          // not UTF-8: byte by byte
      {"\xed\xa0\x80", R"("\x{ed}\x{a0}\x{80}")"},                      // a surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vorsa::quoted(in), want) << want;
}

// With <iomanip> included, argument-dependent lookup finds std::quoted as
// well: an unqualified call still gets this form, for a std::string, a
// string view and a C string alike.
TEST(Quoted, WinsOverTheStandardOneWhereBothAreSeen) {
  const std::string text = "a\n";
  const std::string_view view = text;
  EXPECT_EQ(quoted(text), R"("a\n")");
  EXPECT_EQ(quoted(view), R"("a\n")");
  EXPECT_EQ(quoted("a\n"), R"("a\n")");
}

TEST(FormatFloat, ShortestDigitsWholeNumbersWithAPoint) {
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {1e3, "1000.0"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {-2.5e-7, "-2.5e-07"},
      {123456.789, "123456.789"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e16, "1e+16"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_float(in), want) << want;
}

}  // namespace
}  // namespace vorsa
