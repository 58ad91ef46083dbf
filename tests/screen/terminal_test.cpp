// The terminal's state machine: cursor movement, wrapping, printing,
// modes, tab stops, saved cursors and the alternate screen.
#include "screen/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::Fidelity;
using test::FidelityCase;
using test::screen_rows;

// Each table entry runs as its own test against two fresh terminals, one given the whole input in
// a single feed and one given it in pieces, so a failure in only the second half points at state
// carried between feeds. The row comparison is on whole vectors, so an entry has to list every row
// of the screen, blank ones as empty strings.
TEST_P(Fidelity, ScreenAndCursor) {
  const FidelityCase& c = GetParam();
  Terminal t(c.rows, c.cols);
  t.feed(c.input);
  EXPECT_EQ(screen_rows(t), c.screen);
  EXPECT_EQ(t.cursor(), c.cursor);
  EXPECT_TRUE(t.consistent());
  // Byte by byte gives the same result: no state is lost between feeds.
  Terminal bytewise(c.rows, c.cols);
  // One-byte feeds also cut UTF-8 characters and escape sequences in the middle: the wide
  // character in the "wide" entry arrives as e4, b8 and ad in three calls. The view points at the
  // loop variable, so its bytes are good only for the duration of that one call.
  for (char ch : c.input) bytewise.feed(std::string_view(&ch, 1));
  EXPECT_EQ(screen_rows(bytewise), c.screen);
  EXPECT_EQ(bytewise.cursor(), c.cursor);
}

// Cursor positions here count from 0, while the escape sequences count from 1, so CSI 3;5H
// followed by CSI 2` ends at {2, 1}. A character written in the last column leaves the cursor on
// that column with a wrap pending: "abcde" on 5 columns ends at {0, 4}, and only a following "f"
// moves on to row 1. Several literals are split in two because a hex escape takes in every hex
// digit after it; joined up, "\x1b" and "7" would be read as the single escape \x1b7.
const std::vector<FidelityCase> kTerminalCases = {
    {"crlf", 4, 10, "ab\r\ncd", {"ab", "cd", "", ""}, {1, 2}},
    {"autowrap_pending_at_last_column", 3, 5, "abcde", {"abcde", "", ""}, {0, 4}},
    {"autowrap_on_next_character", 3, 5, "abcdef", {"abcde", "f", ""}, {1, 1}},
    {"crlf_after_full_line_adds_no_blank_line", 3, 5, "abcde\r\nx", {"abcde", "x", ""}, {1, 1}},
    {"autowrap_scrolls_at_bottom", 2, 3, "abcdefg", {"def", "g"}, {1, 1}},
    {"autowrap_off_overwrites_last_column", 2, 3, "\x1b[?7labcdef", {"abf", ""}, {0, 2}},
    {"backspace_from_pending_wrap", 1, 3, "abc\bx", {"axc"}, {0, 2}},
    {"wide",
     2,
     5,
     "a\xe4\xb8\xad"
     "b",
     {"a\xe4\xb8\xad"
      "b",
      ""},
     {0, 4}},
    {"wide_in_last_column_wraps", 2, 4, "abc\xe4\xb8\xad", {"abc", "\xe4\xb8\xad"}, {1, 2}},
    {"wide_fills_the_last_two_columns", 2, 4, "ab\xe4\xb8\xad", {"ab\xe4\xb8\xad", ""}, {0, 3}},
    {"overwrite_right_half_of_wide", 1, 4, "\xe4\xb8\xad\x1b[2Gx", {" x"}, {0, 2}},
    {"overwrite_left_half_of_wide", 1, 4, "\xe4\xb8\xad\x1b[1Gx", {"x"}, {0, 1}},
    {"combining_mark", 1, 5, "e\xcc\x81x", {"e\xcc\x81x"}, {0, 2}},
    {"combining_mark_on_wide", 1, 5, "\xe4\xb8\xad\xcc\x81!", {"\xe4\xb8\xad\xcc\x81!"}, {0, 3}},
    {"combining_mark_in_pending_wrap", 1, 2, "ab\xcc\x81", {"ab\xcc\x81"}, {0, 1}},
    {"combining_mark_at_line_start_dropped", 1, 5, "\xcc\x81x", {"x"}, {0, 1}},
    {"insert_mode", 1, 5, "abc\x1b[1G\x1b[4hX", {"Xabc"}, {0, 1}},
    {"insert_mode_wide",
     1,
     5,
     "abc\x1b[1G\x1b[4h\xe4\xb8\xad",
     {"\xe4\xb8\xad"
      "abc"},
     {0, 2}},
    {"rep", 1, 8, "ab\x1b[3b", {"abbbb"}, {0, 5}},
    {"rep_first_does_nothing", 1, 8, "\x1b[5b", {""}, {0, 0}},
    {"rep_wide", 1, 8, "\xe4\xb8\xad\x1b[2b", {"\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"}, {0, 6}},
    {"rep_wraps_and_scrolls", 2, 3, "x\x1b[6b", {"xxx", "x"}, {1, 1}},
    {"hpa", 4, 10, "\x1b[3;5H\x1b[2`", {"", "", "", ""}, {2, 1}},
    {"cha_clamps", 1, 10, "\x1b[99Gx", {"         x"}, {0, 9}},
    {"cnl", 4, 10, "\x1b[3;5H\x1b[E", {"", "", "", ""}, {3, 0}},
    {"cnl_stops_at_bottom", 4, 10, "\x1b[4;5H\x1b[5E", {"", "", "", ""}, {3, 0}},
    {"cpl", 4, 10, "\x1b[3;5H\x1b[2F", {"", "", "", ""}, {0, 0}},
    {"vpa", 4, 10, "\x1b[3;5H\x1b[d", {"", "", "", ""}, {0, 4}},
    {"cuu_stops_at_top_margin", 5, 5, "\x1b[2;4r\x1b[3;1H\x1b[9A", {"", "", "", "", ""}, {1, 0}},
    {"cud_below_region_goes_to_bottom", 5, 5, "\x1b[1;2r\x1b[3;1H\x1b[9B", {"", "", "", "", ""}, {4, 0}},
    {"cup_clamps", 3, 4, "\x1b[99;99Hx", {"", "", "   x"}, {2, 3}},
    {"tab", 1, 20, "a\tb", {"a       b"}, {0, 9}},
    {"tab_at_end_stays_on_last_column", 1, 10, "\t\tx", {"         x"}, {0, 9}},
    {"tab_set_and_clear", 1, 20, "\x1b[3g\x1b[5G\x1bH\x1b[1G\tx", {"    x"}, {0, 5}},
    {"tab_clear_one", 1, 20, "\x1b[9G\x1b[g\x1b[1G\tx", {"                x"}, {0, 17}},
    {"cht_cbt", 1, 20, "\x1b[2Ix\x1b[15G\x1b[Zy", {"        y       x"}, {0, 9}},
    {"origin_mode_home", 5, 5, "\x1b[2;4r\x1b[?6h\x1b[1;1Hx", {"", "x", "", "", ""}, {1, 1}},
    {"origin_mode_clamps_to_region", 5, 5, "\x1b[2;4r\x1b[?6h\x1b[9;9Hy", {"", "", "", "    y", ""}, {3, 4}},
    {"origin_mode_off_absolute", 5, 5, "\x1b[2;4r\x1b[?6h\x1b[?6l\x1b[5;1Hz", {"", "", "", "", "z"}, {4, 1}},
    {"alt_screen_1049",
     2,
     5,
     "main\x1b[?1049h"
     "alt",
     {"    a", "lt"},
     {1, 2}},
    {"alt_screen_1049_back",
     2,
     5,
     "main\x1b[?1049h"
     "alt\x1b[?1049l",
     {"main", ""},
     {0, 4}},
    {"alt_screen_1049_clears_on_entry", 2, 5, "\x1b[?1049hX\x1b[?1049l\x1b[?1049h", {"", ""}, {0, 0}},
    {"alt_screen_1049_again_saves_and_clears", 2, 5, "\x1b[?1049hX\x1b[?1049hY", {" Y", ""}, {0, 2}},
    {"alt_screen_1049_leave_on_main_restores_cursor",
     2,
     5,
     "\x1b[2;3H\x1b"
     "7\x1b[H\x1b[?1049lx",
     {"", "  x"},
     {1, 3}},
    {"alt_screen_47_keeps_contents", 2, 5, "\x1b[?1049hX\x1b[?1049l\x1b[?47h", {"X", ""}, {0, 0}},
    {"alt_screen_1047_clears_on_exit", 2, 5, "\x1b[?1047hX\x1b[?1047l\x1b[?47h", {"", ""}, {0, 1}},
    {"decsc_decrc",
     3,
     5,
     "\x1b[2;3H\x1b"
     "7\x1b[1;1H\x1b"
     "8x",
     {"", "  x", ""},
     {1, 3}},
    {"scosc_scorc", 3, 5, "\x1b[2;3H\x1b[s\x1b[1;1H\x1b[ux", {"", "  x", ""}, {1, 3}},
    {"line_drawing", 1, 5, "\x1b(0lqk\x1b(Bq", {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"}, {0, 4}},
    {"line_drawing_shift_out", 1, 5, "\x1b)0q\x0eq\x0fq", {"q\xe2\x94\x80q"}, {0, 3}},
    {"ris",
     2,
     5,
     "abc\x1b[?1h\x1b[2;3r\x1b"
     "c",
     {"", ""},
     {0, 0}},
    {"nel_ind",
     3,
     5,
     "ab\x1b"
     "Ec\x1b"
     "Dd",
     {"ab", "c", " d"},
     {2, 2}},
    {"vt_ff_move_down",
     3,
     5,
     "a\x0b"
     "b\x0c"
     "c",
     {"a", " b", "  c"},
     {2, 3}},
    {"hvp_cuf_cub", 2, 10, "\x1b[2;3fX\x1b[3CY\x1b[2DZ", {"", "  X  ZY"}, {1, 6}},
    {"cuf_cub_clamp", 1, 5, "\x1b[99Cx\x1b[99Dy", {"y   x"}, {0, 1}},
    {"decsc_saves_origin_mode",
     5,
     5,
     "\x1b[2;4r\x1b[?6h\x1b"
     "7\x1b[?6l\x1b"
     "8\x1b[9;1Hx",
     {"", "", "", "x", ""},
     {3, 1}},
    {"save_restore_1048", 3, 5, "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lx", {"", " x", ""}, {1, 2}},
    {"decstr_ends_insert_mode", 2, 5, "ab\x1b[1G\x1b[4h\x1b[!pX", {"Xb", ""}, {0, 1}},
    // Where the references disagree, xterm's way: a tab keeps a pending
    // wrap, and a restored cursor never waits to wrap.
    {"tab_keeps_pending_wrap", 2, 5, "abcde\tx", {"abcde", "x"}, {1, 1}},
    {"cht_keeps_pending_wrap", 2, 5, "abcde\x1b[2Ix", {"abcde", "x"}, {1, 1}},
    {"cbt_ends_pending_wrap", 2, 10, "0123456789\x1b[Zx", {"01234567x9", ""}, {0, 9}},
    {"decrc_does_not_restore_pending_wrap",
     2,
     5,
     "abcde\x1b"
     "7\x1b[2;1H\x1b"
     "8x",
     {"abcdx", ""},
     {0, 4}},
    {"leaving_1049_does_not_restore_pending_wrap", 2, 5, "abcde\x1b[?1049h\x1b[?1049lx", {"abcdx", ""}, {0, 4}},
};

// The suite class lives in the shared header, and the first argument keeps this table's tests
// apart from other instantiations, giving names such as Terminal/Fidelity.ScreenAndCursor/crlf.
// The last part comes from the entry's name field, so names must be unique within the table and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Terminal, Fidelity, testing::ValuesIn(kTerminalCases), test::fidelity_name);

// REP n is the same as printing the character n more times, whatever the
// size, region, mode or character width.
TEST(Terminal, RepeatEqualsPrinting) {
  // The setup is fed first, then the character once, then REP with the count. The setup therefore
  // decides the starting column, margins, modes and character set that both ways of printing have
  // to share.
  struct Case {
    uint16_t rows, cols;
    const char* setup;
    const char* ch;
    uint32_t count;
  };
  // Counts are chosen so that most runs cross row ends. With 3 rows of 5 and a count of 17, 18
  // characters are printed: three full rows take 15, the last 3 need a fourth row, so the screen
  // scrolls once and the cursor ends at row 2, column 3. In the case below the region, the 24
  // characters start at column 1 of the last row and overwrite that row again and again: 3, then
  // five passes of 4, then 1.
  const Case cases[] = {
      {3, 5, "", "x", 1},
      {3, 5, "", "x", 17},
      {4, 4, "\x1b[2;3r\x1b[3;2H", "x", 23},
      {4, 4, "\x1b[1;2r\x1b[4;2H", "x", 23},  // below the region: no scrolling
      {3, 5, "\x1b[?7l", "x", 9},
      {3, 5, "\x1b[4hab\x1b[1G", "x", 3},
      {3, 5, "", "\xe4\xb8\xad", 9},  // odd width: a blank last column
      {4, 1, "", "\xe4\xb8\xad", 5},  // never fits
      {2, 3, "\x1b(0", "q", 7},       // line drawing
      {3, 4, "\x1b[44m", "\xc3\xa9", 11},
      // Insert mode: the row shifts once per row, as printing one by one.
      {3, 5, "\x1b[4hAB\x1b[1G", "\xc3\xa9", 7},
      {2, 7, "\x1b[4hABCDEFG\x1b[3G", "\xe4\xb8\xad", 4},
      {2, 6,
       "\x1b[4hAB\xe4\xb8\xad"
       "CD\x1b[2G",
       "\xe4\xb8\xad", 5},  // a wide one pushed off the end
      {1, 6, "\x1b[4h\x1b[?7lABCDEF\x1b[3G", "\xc3\xa9", 9},
      {2, 5, "\x1b[4h\x1b[?7lABC\x1b[2G", "\xe4\xb8\xad", 4},
      {1, 2, "\x1b[4h", "\xe4\xb8\xad", 3},
      {1, 1, "\x1b[4h", "\xe4\xb8\xad", 3},
      {4, 5, "\x1b[4h\x1b[2;3r\x1b[3;4HABC\x1b[3;4H", "\xc3\xa9", 12},
      {3, 5, "\x1b[4h\x1b[4;58;5;3mABCDE", "\xc3\xa9", 6},  // from a pending wrap, with an underline colour
  };
  for (const Case& c : cases) {
    // The setup is turned into a std::string before printing so that the trace shows its text with
    // the control bytes escaped, where a plain character pointer would also print an address.
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " " << testing::PrintToString(std::string(c.setup))
                                    << " " << c.count);
    Terminal rep(c.rows, c.cols);
    rep.feed(std::string(c.setup) + c.ch + "\x1b[" + std::to_string(c.count) + "b");
    std::string printed = c.setup;
    // The bound is inclusive because REP repeats a character that has already been printed once: a
    // count of 17 has to match 18 printed characters.
    for (uint32_t i = 0; i <= c.count; ++i) printed += c.ch;
    Terminal each(c.rows, c.cols);
    each.feed(printed);
    EXPECT_EQ(screen_rows(rep), screen_rows(each));
    EXPECT_EQ(rep.cursor(), each.cursor());
    EXPECT_TRUE(rep.consistent());
  }
}

// A run of ASCII text in insert mode is printed a row at a time; it ends
// as printing each character does. Other characters of width 1 (Cyrillic
// here, one for each lower-case letter) take the one-by-one path.
TEST(Terminal, InsertModeTextEqualsPrintingOneByOne) {
  // The two letter cases keep the texts apart. What the setup prints is the same on both
  // terminals, while the inserted letters are replaced by Cyrillic ones on one of them, so a
  // printed lower-case letter in the setup would be translated in the comparison and fail to
  // match.
  struct Case {
    uint16_t rows, cols;
    const char* setup;  // no lower-case letters
    std::string text;   // lower-case letters only
  };
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  // In the first case the cursor starts at column 3 of a single row of 10. The letters a to g fill
  // columns 3 to 9 and push the old text off the end, then h wraps, which scrolls the only row
  // away, and h to p take columns 0 to 8, leaving the cursor at column 9. The cases with wide
  // characters start both on and inside the existing text, so shifting has to cope with pairs of
  // cells.
  const Case cases[] = {
      {1, 10, "\x1b[4hABCDEFGHIJ\x1b[4G", "abcdefghijklmnop"},
      {3, 10,
       "\x1b[4hAB\xe4\xb8\xad\xe6\x96\x87"
       "CDEF\x1b[2G",
       "abcdefg"},
      {3, 10,
       "\x1b[4hAB\xe4\xb8\xad\xe6\x96\x87"
       "CDEF\x1b[1;4H",
       alphabet + alphabet},
      {2, 6, "\x1b[4h\x1b[?7lABCDEF\x1b[3G", alphabet},
      {4, 8, "\x1b[4h\x1b[2;3r\x1b[3;1HABCDEFGH", alphabet},
      {2, 4, "\x1b[4h\x1b[1;3;4:3;58;2;1;2;3;44mAB", alphabet},
  };
  // Builds the two UTF-8 bytes of U+0410 plus the letter's offset. The letter a gives d0 90 and z,
  // at offset 25, gives d0 a9, so the second byte stays below c0 for the whole alphabet and the
  // lead byte never has to change.
  const auto cyrillic = [](char c) { return std::string{'\xd0', static_cast<char>('\x90' + (c - 'a'))}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.setup) + c.text));
    Terminal run(c.rows, c.cols);
    run.feed(std::string(c.setup) + c.text);
    Terminal each(c.rows, c.cols);
    std::string one_by_one = c.setup;
    for (char ch : c.text) one_by_one += cyrillic(ch);
    each.feed(one_by_one);
    EXPECT_TRUE(run.consistent());
    EXPECT_EQ(run.cursor(), each.cursor());
    EXPECT_EQ(run.pending_wrap(), each.pending_wrap());
    // The screens differ in their characters by design, so they are compared cell by cell after
    // translation and not as row text. This also lets widths and styles be checked, including
    // those of the cells that insertion pushed to the right.
    for (uint16_t r = 0; r < c.rows; ++r) {
      for (uint16_t col = 0; col < c.cols; ++col) {
        const Cell& x = run.cell(r, col);
        const Cell& y = each.cell(r, col);
        // Applies the same offset as the Cyrillic helper, on code points: a c in the run is
        // expected as 0x412 in the other terminal. Anything outside a to z, such as the setup's
        // text and blank cells, is compared unchanged.
        const uint32_t ch = x.ch >= 'a' && x.ch <= 'z' ? 0x410 + (x.ch - 'a') : x.ch;
        EXPECT_EQ(ch, y.ch) << r << "," << col;
        EXPECT_EQ(x.width, y.width) << r << "," << col;
        EXPECT_EQ(run.style(r, col), each.style(r, col)) << r << "," << col;
      }
    }
  }
}

// The work for one sequence is linear in the cells it changes: insert mode
// shifts a row once for a run or a repeat, not once per character, and
// resets, screen switches, erases and scrolls clear only what was written
// since it was last clear (or filled with the same blank). Counted, not
// timed: each flood must stay within a few screens' worth of cells.
TEST(Terminal, WorkIsLinearInTheCellsChanged) {
  // The setup brings the screen into the state the flood starts from, and its cost is not counted.
  // The bound is given in screens and not in cells, so that one small number means the same for a
  // single row of 65535 columns and for 65535 rows of 4.
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string setup;
    std::string flood;
    uint64_t screens;  // the bound, in rows x cols
  };
  // Fills every cell. Each row is addressed explicitly, so the wrap left pending by a full row is
  // dropped by the next cursor move and the screen does not scroll while being filled.
  const auto page = [](uint16_t rows, uint16_t cols) {
    std::string p;
    for (uint32_t r = 0; r < rows; ++r) p += "\x1b[" + std::to_string(r + 1) + ";1H" + std::string(cols, 'x');
    return p;
  };
  const auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The floods are long enough that repeated work shows clearly. For "full_resets", clearing all
  // 262144 cells on each of 200 resets would cost about 52 million, while the bound of 2 screens
  // allows 524288: one real clear of the filled page and little more. Shifting a row of 65535
  // cells once per repeated character would run into billions, against a bound of 524280.
  const Case cases[] = {
      {"insert_repeat_one_row", 1, 65535, "", "\x1b[4ha\x1b[65535b", 8},
      {"insert_repeat_many_rows", 50, 5000, "", "\x1b[4ha\x1b[65535b", 8},
      {"insert_repeat_wide", 4, 65535, "", "\x1b[4h\xe4\xb8\xad\x1b[65535b", 8},
      {"insert_text_run", 2, 8000, "\x1b[4h", std::string(16000, 'y'), 8},
      {"full_resets", 512, 512, page(512, 512),
       times("\x1b"
             "c",
             200),
       2},
      {"full_resets_between_writes", 65535, 4, "",
       times("x\x1b"
             "c",
             200),
       1},
      {"full_resets_after_scrolling", 100, 400, page(100, 400) + "\n\n\n",
       times("\x1b"
             "c",
             200),
       2},
      {"alternate_screen_entries", 100, 400, page(100, 400), times("\x1b[?1049hx", 200), 2},
      {"erases", 512, 512, page(512, 512), times("\x1b[2J", 200), 2},
      {"erases_below_on_a_tall_screen", 65535, 4, page(65535, 4), times("\x1b[H\x1b[J", 200), 2},
      {"erases_above_on_a_tall_screen", 65535, 4, "x", times("\x1b[65535Hx\x1b[1J", 200), 1},
      {"erases_with_a_background", 65535, 4, "\x1b[44m", times("\x1b[2J", 200), 2},
      {"scrolls_with_a_background", 65535, 4, "\x1b[44m\x1b[2J", times("\x1b[9999S", 200), 1},
      {"screen_alignments", 512, 512, "", times("\x1b#8", 200), 2},
      {"full_resets_on_wide_rows", 4, 65535, "",
       times("x\x1b"
             "c",
             200),
       1},
      {"alternate_screen_entries_on_wide_rows", 4, 65535, "", times("\x1b[?1049hx", 200), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t(c.rows, c.cols);
    t.feed(c.setup);
    // The counter keeps running over the terminal's life, so the flood's share is the difference
    // from this reading. Without it, filling the page in the setup would use up part of the bound.
    const uint64_t before = t.work();
    t.feed(c.flood);
    // The product is evaluated from left to right, starting with the 64-bit bound, so the whole
    // multiplication is done in 64 bits.
    EXPECT_LE(t.work() - before, c.screens * c.rows * c.cols);
    EXPECT_TRUE(t.consistent());
  }
}

// One terminal is used from start to end, so each feed builds on the modes the earlier ones left.
// The expected value is carried along in the same way and changed only where a step should have an
// effect; a step inserted in the middle affects every check after it.
TEST(Terminal, InputModesAndCursorVisibility) {
  Terminal t(2, 10);
  EXPECT_EQ(t.input_modes(), InputModes{});
  t.feed("\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[?1002h\x1b[?1006h\x1b[?25l");
  InputModes want;
  want.app_cursor_keys = true;
  want.app_keypad = true;
  want.bracketed_paste = true;
  want.focus_events = true;
  want.mouse = MouseMode::button;
  want.mouse_encoding = MouseEncoding::sgr;
  EXPECT_EQ(t.input_modes(), want);
  EXPECT_FALSE(t.cursor_visible());
  // Mouse reporting was switched on with 1002 but is switched off here with 1000: resetting one
  // tracking mode ends whichever is active. Encodings behave differently, as 1005 is not the
  // encoding in use and its reset has no effect.
  t.feed("\x1b[?1000l\x1b[?1005l\x1b>\x1b[?25h");
  want.mouse = MouseMode::none;
  want.app_keypad = false;
  EXPECT_EQ(t.input_modes(), want);  // resetting another encoding leaves SGR
  EXPECT_TRUE(t.cursor_visible());
  t.feed("\x1b[!p");  // soft reset: keys back to normal, mouse untouched
  want.app_cursor_keys = false;
  EXPECT_EQ(t.input_modes(), want);
  // The full reset also clears what the soft reset left alone, here bracketed paste, focus events
  // and the SGR mouse encoding.
  t.feed(
      "\x1b"
      "c");
  EXPECT_EQ(t.input_modes(), InputModes{});
  // The keypad through DECNKM, and SGR mouse reports in pixels.
  t.feed("\x1b[?66h\x1b[?1003h\x1b[?1016h");
  EXPECT_TRUE(t.input_modes().app_keypad);
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::sgr_pixels);
  // Resetting 1006 does not touch the pixel encoding, although both are SGR forms; only 1016, the
  // mode that selected it, brings the encoding back to the default.
  t.feed("\x1b[?66l\x1b[?1006l");
  EXPECT_FALSE(t.input_modes().app_keypad);
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::sgr_pixels);
  t.feed("\x1b[?1016l");
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::x10);
  // The cursor's shape (DECSCUSR): 0 to 6, anything else ignored.
  EXPECT_EQ(t.cursor_style(), 0);
  t.feed("\x1b[5 q");
  EXPECT_EQ(t.cursor_style(), 5);
  // Two sequences that must leave shape 5 in place: 7 is outside the range, and the > makes the
  // second a different sequence although it ends in the same space and q.
  t.feed("\x1b[7 q\x1b[>3 q");
  EXPECT_EQ(t.cursor_style(), 5);
  // A missing parameter counts as 0, which selects the default shape.
  t.feed("\x1b[ q");
  EXPECT_EQ(t.cursor_style(), 0);
  t.feed(
      "\x1b[2 q\x1b"
      "c");
  EXPECT_EQ(t.cursor_style(), 0);
}

// The ways of reporting keys a program sets beyond the DEC modes: the kitty
// keyboard flags of each screen, and xterm's key modifier options.
TEST(Terminal, KeyboardModes) {
  // A base value holds the flags set while a screen's stack is empty; once something has been
  // pushed, setting flags changes the top entry instead. Modifier resources that are not listed
  // are expected at their initial value, which is distinct from an explicit 0, and -1 stands for a
  // disabled one.
  struct Case {
    const char* name;
    std::string input;
    std::vector<uint8_t> main;  // the main screen's stack, oldest first
    uint8_t main_base;
    std::vector<uint8_t> alt;
    std::vector<std::pair<size_t, int16_t>> modifiers;  // the resources set
  };
  // Pushes the values 1 to 17, one more than the 16 entries a stack keeps, so the 1 is lost and 2
  // to 17 remain.
  const std::string sixteen = [] {
    std::string s;
    for (int i = 1; i <= 17; ++i) s += "\x1b[>" + std::to_string(i) + "u";
    return s;
  }();
  // The second parameter of the = form chooses how flags combine: 1 replaces, 2 adds, 3 removes.
  // In "set_add_remove" the base goes 1, then 1 with 4 added is 5, then 7, then 7 with 2 removed
  // is 5. Popping more than was pushed also clears the base, which is why the 4 set first in
  // "pop_more_than_pushed_resets" is gone. Without a parameter, the m form resets every modifier,
  // while the n form disables resource 2.
  const Case cases[] = {
      {"push", "\x1b[>1u", {1}, 0, {}, {}},
      {"push_twice", "\x1b[>1u\x1b[>11u", {1, 11}, 0, {}, {}},
      {"pop", "\x1b[>1u\x1b[>11u\x1b[<u", {1}, 0, {}, {}},
      {"pop_two", "\x1b[>1u\x1b[>11u\x1b[<2u", {}, 0, {}, {}},
      {"pop_more_than_pushed_resets", "\x1b[=4u\x1b[>1u\x1b[<5u", {}, 0, {}, {}},
      {"pop_empty", "\x1b[<u", {}, 0, {}, {}},
      {"set_with_empty_stack", "\x1b[=5u", {}, 5, {}, {}},
      {"set_add_remove", "\x1b[=1u\x1b[=4;2u\x1b[=7;1u\x1b[=2;3u", {}, 5, {}, {}},
      {"set_changes_the_top", "\x1b[>1u\x1b[=8;2u", {9}, 0, {}, {}},
      {"set_unknown_mode", "\x1b[=3;9u", {}, 0, {}, {}},
      {"full_stack_drops_the_oldest", sixteen, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 0, {}, {}},
      {"alternate_screen_has_its_own", "\x1b[>1u\x1b[?1049h\x1b[>3u\x1b[>5u\x1b[<u", {1}, 0, {3}, {}},
      {"alternate_screen_left", "\x1b[?1049h\x1b[>3u\x1b[?1049l\x1b[>1u", {1}, 0, {3}, {}},
      {"queries_change_nothing", "\x1b[?u\x1b[?4m\x1b[>c\x1b[>0q", {}, 0, {}, {}},
      {"modify_other_keys", "\x1b[>4;2m", {}, 0, {}, {{4, 2}}},
      {"modify_other_keys_zero", "\x1b[>4;0m", {}, 0, {}, {{4, 0}}},
      {"modifier_back_to_initial", "\x1b[>4;2m\x1b[>1;3m\x1b[>4m", {}, 0, {}, {{1, 3}}},
      {"every_modifier_back", "\x1b[>4;2m\x1b[>1;3m\x1b[>m", {}, 0, {}, {}},
      {"modifier_disabled", "\x1b[>4n\x1b[>n", {}, 0, {}, {{2, -1}, {4, -1}}},
      {"unknown_resource_ignored", "\x1b[>9;1m\x1b[>9n", {}, 0, {}, {}},
      {"soft_reset_keeps_them", "\x1b[>1u\x1b[>4;1m\x1b[!p", {1}, 0, {}, {{4, 1}}},
      {"full_reset_clears_them",
       "\x1b[>1u\x1b[?1049h\x1b[>2u\x1b[>4;1m\x1b"
       "c",
       {},
       0,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t(2, 10);
    t.feed(c.input);
    // Starts from the default state and pushes the listed flags oldest first, so depth ends up as
    // the number of entries and the last one listed is the top.
    KeyboardModes want;
    for (uint8_t f : c.main) want.main_flags.entries[want.main_flags.depth++] = f;
    want.main_flags.base = c.main_base;
    for (uint8_t f : c.alt) want.alt_flags.entries[want.alt_flags.depth++] = f;
    for (const auto& [resource, value] : c.modifiers) want.modifiers[resource] = value;
    EXPECT_EQ(t.input_modes().keyboard, want);
    // None of these sequences may print anything; one that was not recognised in full could leave
    // its tail on the screen as text.
    EXPECT_EQ(screen_rows(t), (std::vector<std::string>{"", ""}));
    // After the reset that leaves the alternate screen, the bytes a
    // detaching client writes put every way of reporting keys back.
    t.feed("\x1b[?1004h");
    // The argument is built before feed runs, so the reset bytes are worked out from the modes as
    // they stand, possibly with the alternate screen active, but are applied after the switch to
    // the main screen. They have to work from there for both stacks.
    t.feed("\x1b[?1049l" + keyboard_reset(t.input_modes()));
    EXPECT_EQ(t.input_modes().keyboard, KeyboardModes{});
    EXPECT_FALSE(t.input_modes().focus_events);
  }
}

TEST(Terminal, KeyboardResetBytes) {
  struct Case {
    std::string input;
    std::string reset;
  };
  // Only what differs from the default is written, so an untouched terminal gives an empty string.
  // Two pushes are undone by one pop of 2, and a base of 5 by setting 0 in replace mode. Modifiers
  // come out in order of resource, 1 before 4, although 4 was set first. Flags on the alternate
  // screen can only be popped there, so the last case enters it, pops, returns and then pops the
  // main stack.
  const Case cases[] = {
      {"", ""},
      {"\x1b[?1004h", "\x1b[?1004l"},
      {"\x1b[>1u\x1b[>3u", "\x1b[<2u"},
      {"\x1b[=5u", "\x1b[=0;1u"},
      {"\x1b[>4;2m\x1b[>1n", "\x1b[>1m\x1b[>4m"},
      {"\x1b[>1u\x1b[?1049h\x1b[>7u\x1b[?1004h", "\x1b[?1049h\x1b[<1u\x1b[?1049l\x1b[<1u\x1b[?1004l"},
  };
  for (const Case& c : cases) {
    Terminal t(2, 10);
    t.feed(c.input);
    EXPECT_EQ(keyboard_reset(t.input_modes()), c.reset) << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace vorsa
