// The grid: scrolling, inserting, deleting and erasing, and resizing.
#include "screen/grid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::Fidelity;
using test::FidelityCase;
using test::screen_rows;

// Drives a small terminal with raw escape sequences and compares the rows it shows and where its
// cursor ends. The table feeds the shared parameterised suite, one sequence or interaction per
// row, while the tests after it use Terminal directly for what the table has no column for: cell
// styles and resizing. Sequences count rows and columns from 1, expected cursors from 0. In
// scroll_region_index the region is rows 2 to 4 and the line feed comes on row 4, so "2" drops
// out, "3" and "4" move up, a blank row enters above "5", and the cursor stays at {3, 0}.
const std::vector<FidelityCase> kGridCases = {
    {"scroll_region_index", 5, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n", {"1", "3", "4", "", "5"}, {3, 0}},
    {"scroll_region_reverse_index",
     5,
     5,
     "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2;1H\x1bM",
     {"1", "", "2", "3", "5"},
     {1, 0}},
    {"scroll_region_su_sd", 5, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2S\x1b[T", {"1", "", "4", "", "5"}, {0, 0}},
    {"region_scroll_then_insert_line",
     5,
     5,
     "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\nA\x1b[3;1H\x1b[L\x1b[4;1H\nB",
     {"1", "", "4", "B", "5"},
     {3, 1}},
    {"lf_below_region_does_not_scroll", 3, 5, "1\r\n2\r\n3\x1b[1;2r\x1b[3;1H\n\nx", {"1", "2", "x"}, {2, 1}},
    {"insert_lines", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;2H\x1b[L", {"a", "", "b", "c"}, {1, 0}},
    {"delete_lines", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[2M", {"a", "d", "", ""}, {1, 0}},
    {"insert_lines_outside_region_ignored",
     4,
     3,
     "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[4;1H\x1b[L",
     {"a", "b", "c", "d"},
     {3, 0}},
    {"insert_chars", 1, 6, "abcdef\x1b[2G\x1b[2@", {"a  bcd"}, {0, 1}},
    {"delete_chars", 1, 6, "abcdef\x1b[2G\x1b[2P", {"adef"}, {0, 1}},
    {"erase_chars", 1, 6, "abcdef\x1b[2G\x1b[2X", {"a  def"}, {0, 1}},
    {"insert_chars_pushes_wide_off", 1, 4, "ab\xe4\xb8\xad\x1b[1G\x1b[@", {" ab"}, {0, 0}},
    {"delete_chars_splits_wide",
     1,
     4,
     "a\xe4\xb8\xad"
     "b\x1b[3G\x1b[P",
     {"a b"},
     {0, 2}},
    {"erase_below", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[J", {"abc", "d", ""}, {1, 1}},
    {"erase_above", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[1J", {"", "  f", "ghi"}, {1, 1}},
    {"erase_all_keeps_cursor", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[2J", {"", "", ""}, {1, 1}},
    {"erase_saved_lines_only", 1, 3, "abc\x1b[3J", {"abc"}, {0, 2}},
    {"erase_line_right", 1, 5, "abcde\x1b[3G\x1b[K", {"ab"}, {0, 2}},
    {"erase_line_left", 1, 5, "abcde\x1b[3G\x1b[1K", {"   de"}, {0, 2}},
    {"erase_line_all", 1, 5, "abcde\x1b[3G\x1b[2K", {""}, {0, 2}},
    {"decaln", 2, 3, "\x1b#8", {"EEE", "EEE"}, {0, 0}},
    {"ri_at_top_scrolls_screen", 3, 3, "a\r\nb\x1b[H\x1bM", {"", "a", "b"}, {0, 0}},
    {"ind_at_bottom_scrolls",
     2,
     3,
     "a\r\nb\x1b"
     "D",
     {"b", ""},
     {1, 1}},
    {"su_whole_screen", 3, 3, "a\r\nb\r\nc\x1b[S", {"b", "c", ""}, {2, 1}},
    {"sd_whole_screen", 3, 3, "a\r\nb\r\nc\x1b[2T", {"", "", "a"}, {2, 1}},
    {"ech_past_end", 1, 5, "abcde\x1b[3G\x1b[99X", {"ab"}, {0, 2}},
    {"dch_past_end", 1, 5, "abcde\x1b[3G\x1b[99P", {"ab"}, {0, 2}},
    {"ich_past_end", 1, 5, "abcde\x1b[3G\x1b[99@", {"ab"}, {0, 2}},
};

INSTANTIATE_TEST_SUITE_P(Grid, Fidelity, testing::ValuesIn(kGridCases), test::fidelity_name);

// Erased cells take the pen's background but not its other attributes: the pen is bold on colour 4
// (SGR 44), yet the expected style has no attribute bits set.
TEST(Terminal, ErasesWithTheBackgroundColour) {
  Terminal t(2, 4);
  t.feed("ab\x1b[1;44m\x1b[2J\x1b[2;3H\x1b[K");
  EXPECT_EQ(t.cell(0, 0).ch, 0u);
  EXPECT_EQ(t.cell(0, 0).style(), (Style{Color::none(), Color::indexed(4), 0}));
  EXPECT_EQ(t.cell(1, 3).style(), (Style{Color::none(), Color::indexed(4), 0}));
  // Scrolling brings in rows of the same background.
  t.feed("\x1b[42m\n");
  // The cursor was left on the bottom row, so the line feed scrolls and row 1 is new, coloured by
  // the pen's latest background, 42.
  EXPECT_EQ(t.cell(1, 0).bg, Color::indexed(2));
}

// A shrinking screen keeps the cursor's row: going from 4 rows to 2 with the cursor on the last,
// the top two go and row 3 becomes row 1, but with the cursor at the top the bottom rows go
// instead. A wide character cut in half by the new width is blanked.
TEST(Terminal, ResizeTable) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string input;
    uint16_t new_rows, new_cols;
    std::vector<std::string> screen;
    CursorPosition cursor;
  };
  const Case cases[] = {
      {"shorter_keeps_cursor_row", 4, 5, "1\r\n2\r\n3\r\n4", 2, 5, {"3", "4"}, {1, 1}},
      {"shorter_cursor_at_top_keeps_top", 4, 5, "1\r\n2\r\n3\r\n4\x1b[H", 2, 5, {"1", "2"}, {0, 0}},
      {"taller", 2, 5, "1\r\n2", 3, 5, {"1", "2", ""}, {1, 1}},
      {"narrower_cuts_wide", 1, 4, "a\xe4\xb8\xad", 1, 2, {"a"}, {0, 1}},
      {"wider", 1, 2, "ab", 1, 4, {"ab"}, {0, 1}},
      {"to_one_by_one", 3, 3, "abc\r\ndef\r\ng", 1, 1, {"g"}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t(c.rows, c.cols);
    t.feed(c.input);
    t.resize(c.new_rows, c.new_cols);
    EXPECT_EQ(screen_rows(t), c.screen);
    EXPECT_EQ(t.cursor(), c.cursor);
    // No case sets a region, so the margins must span the new height, 0 and 1 for two rows.
    EXPECT_EQ(t.scroll_top(), 0);
    EXPECT_EQ(t.scroll_bottom(), c.new_rows - 1);
    EXPECT_TRUE(t.consistent());
  }
}

TEST(Terminal, ResizeMovesTheSavedCursorWithItsRow) {
  Terminal t(4, 5);
  // The literal is split after \x1b because a hex escape takes in each hex digit that follows, and
  // the 7 would become part of it.
  t.feed(
      "1\r\n2\r\n3\x1b"
      "7\r\n4");
  // Dropping the top two rows moves the position saved after "3" from row 2 to row 0, so the
  // restored cursor writes "3x" and not over "4".
  t.resize(2, 5);
  t.feed(
      "\x1b"
      "8x");
  EXPECT_EQ(screen_rows(t), (std::vector<std::string>{"3x", "4"}));
}

// Both screens hold a saved cursor outside the new size: the main one at {4, 4}, the alternate one
// at {3, 3}.
TEST(Terminal, ResizeClampsSavedCursorsAndTabs) {
  Terminal t(5, 5);
  t.feed(
      "\x1b[5;5H\x1b"
      "7\x1b[?1049h\x1b[4;4H\x1b"
      "7");
  t.resize(2, 2);
  EXPECT_TRUE(t.consistent());
  t.feed(
      "\x1b"
      "8x");
  // The x fills the last column, where the cursor stays until another character wraps it.
  EXPECT_EQ(t.cursor(), (CursorPosition{1, 1}));
  // Leaving the alternate screen restores the main screen's saved cursor, which must have been
  // fitted to 2x2 while that screen was hidden.
  t.feed("\x1b[?1049l");
  EXPECT_EQ(t.cursor(), (CursorPosition{1, 1}));
  t.resize(1, 20);
  t.feed("\r\t\tx");  // stops of the new columns default to every 8
  // The tabs stop at columns 8 and 16, and the x moves the cursor to 17.
  EXPECT_EQ(t.cursor(), (CursorPosition{0, 17}));
}

}  // namespace
}  // namespace vorsa
