#include "screen/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/utf8.hpp"
#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::screen_rows;

// Recorded output snippets with the screen, cursor and attributes that
// VT100/ECMA-48/xterm semantics give them, worked out by hand.
struct FidelityCase {
  const char* name;
  uint16_t rows;
  uint16_t cols;
  std::string input;
  std::vector<std::string> screen;  // every row, trailing blanks dropped
  CursorPosition cursor;
};

void PrintTo(const FidelityCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FidelityCase>& fidelity_cases() {
  static const std::vector<FidelityCase> cases = {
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
      {"scroll_region_index", 5, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n", {"1", "3", "4", "", "5"}, {3, 0}},
      {"scroll_region_reverse_index", 5, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2;1H\x1bM",
       {"1", "", "2", "3", "5"}, {1, 0}},
      {"scroll_region_su_sd", 5, 5, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2S\x1b[T", {"1", "", "4", "", "5"}, {0, 0}},
      {"region_scroll_then_insert_line", 5, 5,
       "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\nA\x1b[3;1H\x1b[L\x1b[4;1H\nB", {"1", "", "4", "B", "5"}, {3, 1}},
      {"lf_below_region_does_not_scroll", 3, 5, "1\r\n2\r\n3\x1b[1;2r\x1b[3;1H\n\nx", {"1", "2", "x"}, {2, 1}},
      {"insert_lines", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;2H\x1b[L", {"a", "", "b", "c"}, {1, 0}},
      {"delete_lines", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[2M", {"a", "d", "", ""}, {1, 0}},
      {"insert_lines_outside_region_ignored", 4, 3, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[4;1H\x1b[L",
       {"a", "b", "c", "d"}, {3, 0}},
      {"insert_chars", 1, 6, "abcdef\x1b[2G\x1b[2@", {"a  bcd"}, {0, 1}},
      {"delete_chars", 1, 6, "abcdef\x1b[2G\x1b[2P", {"adef"}, {0, 1}},
      {"erase_chars", 1, 6, "abcdef\x1b[2G\x1b[2X", {"a  def"}, {0, 1}},
      {"insert_chars_pushes_wide_off", 1, 4, "ab\xe4\xb8\xad\x1b[1G\x1b[@", {" ab"}, {0, 0}},
      {"delete_chars_splits_wide", 1, 4, "a\xe4\xb8\xad" "b\x1b[3G\x1b[P", {"a b"}, {0, 2}},
      {"insert_mode", 1, 5, "abc\x1b[1G\x1b[4hX", {"Xabc"}, {0, 1}},
      {"insert_mode_wide", 1, 5, "abc\x1b[1G\x1b[4h\xe4\xb8\xad", {"\xe4\xb8\xad" "abc"}, {0, 2}},
      {"erase_below", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[J", {"abc", "d", ""}, {1, 1}},
      {"erase_above", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[1J", {"", "  f", "ghi"}, {1, 1}},
      {"erase_all_keeps_cursor", 3, 3, "abc\r\ndef\r\nghi\x1b[2;2H\x1b[2J", {"", "", ""}, {1, 1}},
      {"erase_saved_lines_only", 1, 3, "abc\x1b[3J", {"abc"}, {0, 2}},
      {"erase_line_right", 1, 5, "abcde\x1b[3G\x1b[K", {"ab"}, {0, 2}},
      {"erase_line_left", 1, 5, "abcde\x1b[3G\x1b[1K", {"   de"}, {0, 2}},
      {"erase_line_all", 1, 5, "abcde\x1b[3G\x1b[2K", {""}, {0, 2}},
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
      {"broken_utf8", 1, 10, "\xe6\x7f\xf2\x68", {"\xef\xbf\xbd\xef\xbf\xbdh"}, {0, 3}},
      {"overlong_and_surrogate", 1, 10, "\xc0\xaf\xed\xa0\x80", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, {0, 5}},
      {"utf8_cut_by_escape", 1, 10, "\xe4\xb8\x1b[3Gx", {"\xef\xbf\xbd x"}, {0, 3}},
      {"strings_ignored", 1, 10, "\x1b]0;title\x07" "ab\x1bP1$r\x1b\\c\x1b_apc\x1b\\d\x1b]8;;x\x1b\\e", {"abcde"}, {0, 5}},
      {"controls_inside_csi", 2, 5, "\x1b[2\r;2Hx", {"", " x"}, {1, 2}},
      {"can_aborts_sequence", 1, 5, "\x1b[2\x18" "Jx", {"Jx"}, {0, 2}},
      {"agent_tui_settings_ignored", 1, 10,
       "\x1b[?2026h\x1b[>7u\x1b[>4;2m\x1b[=1;1u\x1b[<u\x1b]8;;http://x/\x1b\\li\x1b]8;;\x07nk\x1bP>|v1\x1b\\"
       "\x1b[4:3;38:2::1:2:3;58:2::4:5:6mZ\x1b[?2026l",
       {"linkZ"}, {0, 5}},
      {"queries_not_answered", 1, 5, "\x1b[c\x1b[6n\x1b[>c\x1b[?u\x1b[18tx", {"x"}, {0, 1}},
      {"ris", 2, 5, "abc\x1b[?1h\x1b[2;3r\x1b" "c", {"", ""}, {0, 0}},
      {"nel_ind", 3, 5, "ab\x1b" "Ec\x1b" "Dd", {"ab", "c", " d"}, {2, 2}},
      {"decaln", 2, 3, "\x1b#8", {"EEE", "EEE"}, {0, 0}},
      {"vt_ff_move_down", 3, 5, "a\x0b" "b\x0c" "c", {"a", " b", "  c"}, {2, 3}},
      {"hvp_cuf_cub", 2, 10, "\x1b[2;3fX\x1b[3CY\x1b[2DZ", {"", "  X  ZY"}, {1, 6}},
      {"cuf_cub_clamp", 1, 5, "\x1b[99Cx\x1b[99Dy", {"y   x"}, {0, 1}},
      {"ri_at_top_scrolls_screen", 3, 3, "a\r\nb\x1b[H\x1bM", {"", "a", "b"}, {0, 0}},
      {"ind_at_bottom_scrolls", 2, 3, "a\r\nb\x1b" "D", {"b", ""}, {1, 1}},
      {"su_whole_screen", 3, 3, "a\r\nb\r\nc\x1b[S", {"b", "c", ""}, {2, 1}},
      {"sd_whole_screen", 3, 3, "a\r\nb\r\nc\x1b[2T", {"", "", "a"}, {2, 1}},
      {"ech_past_end", 1, 5, "abcde\x1b[3G\x1b[99X", {"ab"}, {0, 2}},
      {"dch_past_end", 1, 5, "abcde\x1b[3G\x1b[99P", {"ab"}, {0, 2}},
      {"ich_past_end", 1, 5, "abcde\x1b[3G\x1b[99@", {"ab"}, {0, 2}},
      {"decsc_saves_origin_mode", 5, 5, "\x1b[2;4r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[9;1Hx", {"", "", "", "x", ""}, {3, 1}},
      {"save_restore_1048", 3, 5, "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lx", {"", " x", ""}, {1, 2}},
      {"decstr_ends_insert_mode", 2, 5, "ab\x1b[1G\x1b[4h\x1b[!pX", {"Xb", ""}, {0, 1}},
  };
  return cases;
}

class Fidelity : public testing::TestWithParam<FidelityCase> {};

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

INSTANTIATE_TEST_SUITE_P(Recorded, Fidelity, testing::ValuesIn(fidelity_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Terminal, Attributes) {
  struct Case {
    const char* input;
    Style style;  // of the cell at (0, 0)
  };
  const Style none;
  const auto fg = [](Color c, uint16_t attrs = 0) { return Style{c, Color::none(), attrs}; };
  const Case cases[] = {
      {"\x1b[1;31mA", fg(Color::indexed(1), attr_bold)},
      {"\x1b[1;31m\x1b[0mA", none},
      {"\x1b[1;31m\x1b[mA", none},
      {"\x1b[38;5;200mA", fg(Color::indexed(200))},
      {"\x1b[38:5:99mA", fg(Color::indexed(99))},
      {"\x1b[48;2;1;2;3mA", Style{Color::none(), Color::true_color(1, 2, 3), 0}},
      {"\x1b[38:2::10:20:30mA", fg(Color::true_color(10, 20, 30))},
      {"\x1b[38:2:10:20:30mA", fg(Color::true_color(10, 20, 30))},
      {"\x1b[38;2;300;2;3mA", fg(Color::true_color(255, 2, 3))},
      {"\x1b[92;104mA", Style{Color::indexed(10), Color::indexed(12), 0}},
      {"\x1b[31;39;41;49mA", none},
      {"\x1b[1;2m\x1b[22mA", none},
      {"\x1b[4:3mA", fg(Color::none(), attr_underline)},
      {"\x1b[4m\x1b[4:0mA", none},
      {"\x1b[58;5;3;1mA", fg(Color::none(), attr_bold)},  // underline colour consumed
      {"\x1b[38;5mA", none},                                // truncated: ignored
      {"\x1b[3;5;7;8;9;21mA",
       fg(Color::none(), attr_italic | attr_blink | attr_reverse | attr_conceal | attr_strike | attr_underline)},
      {"\x1b[3;5;7;8;9;21m\x1b[23;25;27;28;29;24mA", none},
      // More than 16 parameters (a known crash elsewhere): all of 1..9 apply.
      {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mA",
       fg(Color::none(), attr_bold | attr_faint | attr_italic | attr_underline | attr_blink | attr_reverse |
                             attr_conceal | attr_strike)},
      // Far more parameters than are kept: the tail is dropped, nothing breaks.
      {"\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;31mA",
       fg(Color::none(), attr_bold)},
      {"\x1b[99999999999999999999;1mA", fg(Color::none(), attr_bold)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    Terminal t(2, 10);
    t.feed(c.input);
    EXPECT_EQ(t.cell(0, 0).ch, 'A');
    EXPECT_EQ(t.cell(0, 0).style(), c.style);
  }
}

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

TEST(Terminal, ErasesWithTheBackgroundColour) {
  Terminal t(2, 4);
  t.feed("ab\x1b[1;44m\x1b[2J\x1b[2;3H\x1b[K");
  EXPECT_EQ(t.cell(0, 0).ch, 0u);
  EXPECT_EQ(t.cell(0, 0).style(), (Style{Color::none(), Color::indexed(4), 0}));
  EXPECT_EQ(t.cell(1, 3).style(), (Style{Color::none(), Color::indexed(4), 0}));
  // Scrolling brings in rows of the same background.
  t.feed("\x1b[42m\n");
  EXPECT_EQ(t.cell(1, 0).bg, Color::indexed(2));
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

TEST(Terminal, PlainText) {
  Terminal t(5, 6);
  t.feed("\x1b[31mab  \x1b[0m\r\n\r\n \xe4\xb8\xad" "c\x1b[44m   ");
  EXPECT_EQ(t.plain(), "ab\n\n \xe4\xb8\xad" "c");
  t.feed("\x1b[2J");
  EXPECT_EQ(t.plain(), "");
  t.feed("\x1b[5;1Hz");
  EXPECT_EQ(t.plain(), "\n\n\n\nz");
}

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
    EXPECT_EQ(t.scroll_top(), 0);
    EXPECT_EQ(t.scroll_bottom(), c.new_rows - 1);
    EXPECT_TRUE(t.consistent());
  }
}

TEST(Terminal, ResizeMovesTheSavedCursorWithItsRow) {
  Terminal t(4, 5);
  t.feed("1\r\n2\r\n3\x1b" "7\r\n4");
  t.resize(2, 5);
  t.feed("\x1b" "8x");
  EXPECT_EQ(screen_rows(t), (std::vector<std::string>{"3x", "4"}));
}

TEST(Terminal, ResizeClampsSavedCursorsAndTabs) {
  Terminal t(5, 5);
  t.feed("\x1b[5;5H\x1b" "7\x1b[?1049h\x1b[4;4H\x1b" "7");
  t.resize(2, 2);
  EXPECT_TRUE(t.consistent());
  t.feed("\x1b" "8x");
  EXPECT_EQ(t.cursor(), (CursorPosition{1, 1}));
  t.feed("\x1b[?1049l");
  EXPECT_EQ(t.cursor(), (CursorPosition{1, 1}));
  t.resize(1, 20);
  t.feed("\r\t\tx");  // stops of the new columns default to every 8
  EXPECT_EQ(t.cursor(), (CursorPosition{0, 17}));
}

}  // namespace
}  // namespace vorsa
