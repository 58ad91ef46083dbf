#include "lib/base/display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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

TEST(VisibleControls, ShowsEveryControlCharacterThatATerminalWouldObey) {
  struct Case {
    std::string in;
    std::string kept;   // LineBreaks::kept
    std::string shown;  // LineBreaks::shown
  };
  const std::vector<Case> cases{
      {"plain caf\u00e9 \u4e2d", "plain caf\u00e9 \u4e2d", "plain caf\u00e9 \u4e2d"},
      {"title\x1b]0;pwned\x07", "title\u241b]0;pwned\u2407", "title\u241b]0;pwned\u2407"},
      {"\x1b[?1049h\x1b[8m", "\u241b[?1049h\u241b[8m", "\u241b[?1049h\u241b[8m"},
      {"a\rb\bc", "a\u240db\u2408c", "a\u240db\u2408c"},
      {std::string("nul\0", 4), "nul\u2400", "nul\u2400"},
      {"\x1f\x7f", "\u241f\u2421", "\u241f\u2421"},
      {"lines\nand\ttabs", "lines\nand\ttabs", "lines\u240aand\u2409tabs"},
      {"c1 \u0080 \u009b1m \u0085", "c1 \ufffd \ufffd1m \ufffd", "c1 \ufffd \ufffd1m \ufffd"},
      {"\u00a0\u00ff", "\u00a0\u00ff", "\u00a0\u00ff"},  // past C1: printable
      // A lone byte 0x9b is CSI to a terminal that does not decode UTF-8.
      {"raw \x9b"
       "2J \xff\xc3",
       "raw \ufffd"
       "2J \ufffd\ufffd",
       "raw \ufffd"
       "2J \ufffd\ufffd"},
      {"\u241b", "\u241b", "\u241b"},  // a picture stays a picture
      // The embeddings, overrides and isolates, which reorder the line.
      {"a\u202ab\u202ec\u2066d\u2069", "a<U+202A>b<U+202E>c<U+2066>d<U+2069>", "a<U+202A>b<U+202E>c<U+2066>d<U+2069>"},
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},  // their neighbours stay
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_controls(c.in), c.kept) << quoted(c.in);
    EXPECT_EQ(visible_controls(c.in, LineBreaks::shown), c.shown) << quoted(c.in);
  }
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
