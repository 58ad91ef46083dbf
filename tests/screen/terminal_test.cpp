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

TEST_P(Fidelity, ScreenAndCursor) {
  const FidelityCase& c = GetParam();
  Terminal t(c.rows, c.cols);
  t.feed(c.input);
  EXPECT_EQ(screen_rows(t), c.screen);
  EXPECT_EQ(t.cursor(), c.cursor);
  EXPECT_TRUE(t.consistent());
  // Byte by byte gives the same result: no state is lost between feeds.
  Terminal bytewise(c.rows, c.cols);
  for (char ch : c.input) bytewise.feed(std::string_view(&ch, 1));
  EXPECT_EQ(screen_rows(bytewise), c.screen);
  EXPECT_EQ(bytewise.cursor(), c.cursor);
}

const std::vector<FidelityCase> kTerminalCases = {
      {"crlf", 4, 10, "ab\r\ncd", {"ab", "cd", "", ""}, {1, 2}},
      {"autowrap_pending_at_last_column", 3, 5, "abcde", {"abcde", "", ""}, {0, 4}},
      {"autowrap_on_next_character", 3, 5, "abcdef", {"abcde", "f", ""}, {1, 1}},
      {"crlf_after_full_line_adds_no_blank_line", 3, 5, "abcde\r\nx", {"abcde", "x", ""}, {1, 1}},
      {"autowrap_scrolls_at_bottom", 2, 3, "abcdefg", {"def", "g"}, {1, 1}},
      {"autowrap_off_overwrites_last_column", 2, 3, "\x1b[?7labcdef", {"abf", ""}, {0, 2}},
      {"backspace_from_pending_wrap", 1, 3, "abc\bx", {"axc"}, {0, 2}},
      {"wide", 2, 5, "a\xe4\xb8\xad" "b", {"a\xe4\xb8\xad" "b", ""}, {0, 4}},
      {"wide_in_last_column_wraps", 2, 4, "abc\xe4\xb8\xad", {"abc", "\xe4\xb8\xad"}, {1, 2}},
      {"wide_fills_the_last_two_columns", 2, 4, "ab\xe4\xb8\xad", {"ab\xe4\xb8\xad", ""}, {0, 3}},
      {"overwrite_right_half_of_wide", 1, 4, "\xe4\xb8\xad\x1b[2Gx", {" x"}, {0, 2}},
      {"overwrite_left_half_of_wide", 1, 4, "\xe4\xb8\xad\x1b[1Gx", {"x"}, {0, 1}},
      {"combining_mark", 1, 5, "e\xcc\x81x", {"e\xcc\x81x"}, {0, 2}},
      {"combining_mark_on_wide", 1, 5, "\xe4\xb8\xad\xcc\x81!", {"\xe4\xb8\xad\xcc\x81!"}, {0, 3}},
      {"combining_mark_in_pending_wrap", 1, 2, "ab\xcc\x81", {"ab\xcc\x81"}, {0, 1}},
      {"combining_mark_at_line_start_dropped", 1, 5, "\xcc\x81x", {"x"}, {0, 1}},
      {"insert_mode", 1, 5, "abc\x1b[1G\x1b[4hX", {"Xabc"}, {0, 1}},
      {"insert_mode_wide", 1, 5, "abc\x1b[1G\x1b[4h\xe4\xb8\xad", {"\xe4\xb8\xad" "abc"}, {0, 2}},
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
      {"alt_screen_1049", 2, 5, "main\x1b[?1049h" "alt", {"    a", "lt"}, {1, 2}},
      {"alt_screen_1049_back", 2, 5, "main\x1b[?1049h" "alt\x1b[?1049l", {"main", ""}, {0, 4}},
      {"alt_screen_1049_clears_on_entry", 2, 5, "\x1b[?1049hX\x1b[?1049l\x1b[?1049h", {"", ""}, {0, 0}},
      {"alt_screen_1049_again_saves_and_clears", 2, 5, "\x1b[?1049hX\x1b[?1049hY", {" Y", ""}, {0, 2}},
      {"alt_screen_1049_leave_on_main_restores_cursor", 2, 5, "\x1b[2;3H\x1b" "7\x1b[H\x1b[?1049lx", {"", "  x"}, {1, 3}},
      {"alt_screen_47_keeps_contents", 2, 5, "\x1b[?1049hX\x1b[?1049l\x1b[?47h", {"X", ""}, {0, 0}},
      {"alt_screen_1047_clears_on_exit", 2, 5, "\x1b[?1047hX\x1b[?1047l\x1b[?47h", {"", ""}, {0, 1}},
      {"decsc_decrc", 3, 5, "\x1b[2;3H\x1b" "7\x1b[1;1H\x1b" "8x", {"", "  x", ""}, {1, 3}},
      {"scosc_scorc", 3, 5, "\x1b[2;3H\x1b[s\x1b[1;1H\x1b[ux", {"", "  x", ""}, {1, 3}},
      {"line_drawing", 1, 5, "\x1b(0lqk\x1b(Bq", {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"}, {0, 4}},
      {"line_drawing_shift_out", 1, 5, "\x1b)0q\x0eq\x0fq", {"q\xe2\x94\x80q"}, {0, 3}},
      {"ris", 2, 5, "abc\x1b[?1h\x1b[2;3r\x1b" "c", {"", ""}, {0, 0}},
      {"nel_ind", 3, 5, "ab\x1b" "Ec\x1b" "Dd", {"ab", "c", " d"}, {2, 2}},
      {"vt_ff_move_down", 3, 5, "a\x0b" "b\x0c" "c", {"a", " b", "  c"}, {2, 3}},
      {"hvp_cuf_cub", 2, 10, "\x1b[2;3fX\x1b[3CY\x1b[2DZ", {"", "  X  ZY"}, {1, 6}},
      {"cuf_cub_clamp", 1, 5, "\x1b[99Cx\x1b[99Dy", {"y   x"}, {0, 1}},
      {"decsc_saves_origin_mode", 5, 5, "\x1b[2;4r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[9;1Hx", {"", "", "", "x", ""}, {3, 1}},
      {"save_restore_1048", 3, 5, "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lx", {"", " x", ""}, {1, 2}},
      {"decstr_ends_insert_mode", 2, 5, "ab\x1b[1G\x1b[4h\x1b[!pX", {"Xb", ""}, {0, 1}},
      // Where the references disagree, xterm's way: a tab keeps a pending
      // wrap, and a restored cursor never waits to wrap.
      {"tab_keeps_pending_wrap", 2, 5, "abcde\tx", {"abcde", "x"}, {1, 1}},
      {"cht_keeps_pending_wrap", 2, 5, "abcde\x1b[2Ix", {"abcde", "x"}, {1, 1}},
      {"cbt_ends_pending_wrap", 2, 10, "0123456789\x1b[Zx", {"01234567x9", ""}, {0, 9}},
      {"decrc_does_not_restore_pending_wrap", 2, 5, "abcde\x1b" "7\x1b[2;1H\x1b" "8x", {"abcdx", ""}, {0, 4}},
      {"leaving_1049_does_not_restore_pending_wrap", 2, 5, "abcde\x1b[?1049h\x1b[?1049lx", {"abcdx", ""}, {0, 4}},
};

INSTANTIATE_TEST_SUITE_P(Terminal, Fidelity, testing::ValuesIn(kTerminalCases), test::fidelity_name);

// REP n is the same as printing the character n more times, whatever the
// size, region, mode or character width.
TEST(Terminal, RepeatEqualsPrinting) {
  struct Case {
    uint16_t rows, cols;
    const char* setup;
    const char* ch;
    uint32_t count;
  };
  const Case cases[] = {
      {3, 5, "", "x", 1},
      {3, 5, "", "x", 17},
      {4, 4, "\x1b[2;3r\x1b[3;2H", "x", 23},
      {4, 4, "\x1b[1;2r\x1b[4;2H", "x", 23},  // below the region: no scrolling
      {3, 5, "\x1b[?7l", "x", 9},
      {3, 5, "\x1b[4hab\x1b[1G", "x", 3},
      {3, 5, "", "\xe4\xb8\xad", 9},      // odd width: a blank last column
      {4, 1, "", "\xe4\xb8\xad", 5},      // never fits
      {2, 3, "\x1b(0", "q", 7},             // line drawing
      {3, 4, "\x1b[44m", "\xc3\xa9", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " " << testing::PrintToString(std::string(c.setup))
                                    << " " << c.count);
    Terminal rep(c.rows, c.cols);
    rep.feed(std::string(c.setup) + c.ch + "\x1b[" + std::to_string(c.count) + "b");
    std::string printed = c.setup;
    for (uint32_t i = 0; i <= c.count; ++i) printed += c.ch;
    Terminal each(c.rows, c.cols);
    each.feed(printed);
    EXPECT_EQ(screen_rows(rep), screen_rows(each));
    EXPECT_EQ(rep.cursor(), each.cursor());
    EXPECT_TRUE(rep.consistent());
  }
}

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
  t.feed("\x1b[?1000l\x1b[?1005l\x1b>\x1b[?25h");
  want.mouse = MouseMode::none;
  want.app_keypad = false;
  EXPECT_EQ(t.input_modes(), want);  // resetting another encoding leaves SGR
  EXPECT_TRUE(t.cursor_visible());
  t.feed("\x1b[!p");  // soft reset: keys back to normal, mouse untouched
  want.app_cursor_keys = false;
  EXPECT_EQ(t.input_modes(), want);
  t.feed("\x1b" "c");
  EXPECT_EQ(t.input_modes(), InputModes{});
  // The keypad through DECNKM, and SGR mouse reports in pixels.
  t.feed("\x1b[?66h\x1b[?1003h\x1b[?1016h");
  EXPECT_TRUE(t.input_modes().app_keypad);
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::sgr_pixels);
  t.feed("\x1b[?66l\x1b[?1006l");
  EXPECT_FALSE(t.input_modes().app_keypad);
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::sgr_pixels);
  t.feed("\x1b[?1016l");
  EXPECT_EQ(t.input_modes().mouse_encoding, MouseEncoding::x10);
  // The cursor's shape (DECSCUSR): 0 to 6, anything else ignored.
  EXPECT_EQ(t.cursor_style(), 0);
  t.feed("\x1b[5 q");
  EXPECT_EQ(t.cursor_style(), 5);
  t.feed("\x1b[7 q\x1b[>3 q");
  EXPECT_EQ(t.cursor_style(), 5);
  t.feed("\x1b[ q");
  EXPECT_EQ(t.cursor_style(), 0);
  t.feed("\x1b[2 q\x1b" "c");
  EXPECT_EQ(t.cursor_style(), 0);
}

}  // namespace
}  // namespace vorsa
