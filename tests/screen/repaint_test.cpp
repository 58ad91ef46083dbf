// The repaint: fed into a fresh terminal it reproduces text, attributes,
// cursor and modes, whatever state that terminal was in; and the plain
// text of the screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/screen_tracker.hpp"
#include "screen/terminal.hpp"
#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::expect_same_screen;
using test::make;
using test::screen_rows;

// `b`, painted with `a`'s repaint, shows what `a` shows, and still does
// once both take `more`.
void expect_copy_keeps_up(ScreenTracker& a, ScreenTracker& b, const std::string& more) {
  b.process(a.snapshot());
  expect_same_screen(a, b);
  a.process(more);
  b.process(more);
  expect_same_screen(a, b);
}

TEST(Terminal, PlainText) {
  Terminal t(5, 6);
  t.feed(
      "\x1b[31mab  \x1b[0m\r\n\r\n \xe4\xb8\xad"
      "c\x1b[44m   ");
  EXPECT_EQ(t.plain(),
            "ab\n\n \xe4\xb8\xad"
            "c");
  t.feed("\x1b[2J");
  EXPECT_EQ(t.plain(), "");
  t.feed("\x1b[5;1Hz");
  EXPECT_EQ(t.plain(), "\n\n\n\nz");
}

TEST(ScreenTracker, SnapshotOfAlternateScreenWithRegion) {
  ScreenTracker t = make(24, 80);
  t.process("shell$ ");
  t.process("\x1b[?1049h\x1b[5;20r\x1b[10;3Hx");
  const std::string snap = t.snapshot();
  EXPECT_EQ(snap.rfind("\x1b[?1049h", 0), 0u);
  const std::string tail = "\x1b[5;20r\x1b[10;4H";
  ASSERT_GE(snap.size(), tail.size());
  EXPECT_EQ(snap.substr(snap.size() - tail.size()), tail);
  EXPECT_EQ(t.contents(), "\n\n\n\n\n\n\n\n\n  x");  // the alternate grid
  t.process("\x1b[?1049l");
  EXPECT_EQ(t.contents(), "shell$");
  EXPECT_EQ(t.snapshot().find("\x1b[?1049h"), std::string::npos);
}

TEST(ScreenTracker, SnapshotRoundTrip) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"prompt", 6, 30, "\x1b]0;user@host: ~\x07\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ ls\r\n"},
      {"ls_color", 6, 40,
       "\x1b[0m\x1b[01;34mbin\x1b[0m  \x1b[01;32mrun.sh\x1b[0m  \x1b[30;42mshared\x1b[0m  "
       "\x1b[01;36mlink\x1b[0m\r\n\x1b[40;31;01morphan\x1b[0m\r\n"},
      {"colours", 4, 40,
       "\x1b[38;5;196mred\x1b[48;5;21mblue\x1b[38;2;1;2;3;48;2;250;251;252mrgb\x1b[0m "
       "\x1b[1;2;3;4;5;7;8;9mall\x1b[0m \x1b[91;107mbright\x1b[0m\x1b[44m  \x1b[K"},
      {"wide_and_marks", 3, 7,
       "a\xe4\xb8\xad\xe6\x96\x87"
       "b\xf0\x9f\x98\x80"
       "e\xcc\x81\xcc\x82\xcc\x83q\r\n"
       "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"alt_screen_region_modes", 10, 20,
       "before\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[2;8r\x1b[H\x1b[7m status "
       "\x1b[m\x1b[3;1Hline one\r\nline two\x1b[8;1H\n\n\x1b[?25l\x1b[5;5H\x1b[1;33m"},
      {"autowrap_off_insert_charset", 3, 5, "abcde\x1b[?7l\x1b[4h\x1b(0\x1b[2;1Hlqk"},
      {"x10_mouse_utf8", 2, 5, "\x1b[?9h\x1b[?1005hx"},
      {"any_mouse_urxvt", 2, 5, "\x1b[?1003h\x1b[?1015h\x1b)0\x0e"},
      {"cursor_style", 2, 5, "\x1b[6 qa"},
      {"mouse_sgr_pixels_keypad_decnkm", 2, 5, "\x1b[?1002h\x1b[?1016h\x1b[?66h"},
      {"blank_middle_cells", 2, 10, "a\x1b[5Gb\x1b[1m\x1b[8G\x1b[X"},
      {"full_last_row", 2, 3, "abc\r\ndef"},
      {"pending_wrap_with_region", 4, 5, "\x1b[2;3r\x1b[4;1Habcde"},
      {"pending_wrap_on_blank", 3, 5, "\x1b[3;1Habcde\x1b[S"},
      {"one_column", 4, 1,
       "a\xe4\xb8\xad"
       "b"},
  };
  std::vector<Case> all = cases;
  for (const char* extra : {"\x1b[31mred\x1b[0m", "\x1b[?1049h\x1b[3;5r\x1b[4;2Hzz"}) {
    all.push_back({"extra", 6, 12, extra});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    ScreenTracker a = make(c.rows, c.cols);
    a.process(c.input);
    ScreenTracker b = make(c.rows, c.cols);
    b.process(a.snapshot());
    expect_same_screen(a, b);
    EXPECT_TRUE(b.terminal().consistent());
    // Repainting the copy gives the same bytes again.
    EXPECT_EQ(b.snapshot(), a.snapshot());
  }
}

// A repaint lands on a terminal in whatever state its last program left it,
// and the workload then carries on writing: the copy must go on to show the
// same as the original, so every mode the repaint relies on or restores is
// set both ways, and a cursor waiting to wrap at the last column still
// wraps.
TEST(ScreenTracker, SnapshotOverAnyPriorStateThenMoreOutput) {
  struct Case {
    const char* name;
    uint16_t rows, cols;
    std::string input;
    std::string more;  // what the workload writes after the repaint
  };
  const std::string later = "xy\x1b[1;1Hq\x1b[6;1H\n\nqlast\x1b[3;1H\x1b[L\tt";
  const std::vector<Case> cases = {
      {"prompt", 6, 10, "$ ls\r\nfile\r\n$ ", later},
      {"pending_wrap", 3, 5, "abcde", "f"},
      {"pending_wrap_bottom_row", 2, 3, "abc\r\n\x1b[1mdef\x1b[0m", "g"},
      {"pending_wrap_wide", 2, 4, "ab\xe4\xb8\xad", "x"},
      {"pending_wrap_marks", 2, 4, "abce\xcc\x81", "x"},
      {"modes_on", 6, 10, "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1005h\x1b(0\x1b[4hab", later},
      // A progress line drawn again and again from a saved cursor.
      {"saved_cursor", 6, 10,
       "\x1b[3;4H\x1b[1;32m\x1b"
       "7\x1b[0m\x1b[6;1Hbottom",
       "\x1b"
       "8X\x1b"
       "8\x1b[KY"},
      {"saved_cursor_never_set", 6, 10, "abc",
       "\x1b"
       "8X"},
      {"saved_origin_and_charset", 6, 10,
       "\x1b[2;5r\x1b[?6h\x1b[2;2H\x1b(0\x1b"
       "7\x1b(B\x1b[?6l\x1b[r\x1b[H",
       "\x1b"
       "8q\x1b[1;1HZ"},
      {"saved_pending_wrap", 3, 5,
       "abcde\x1b"
       "7\x1b[3;1H",
       "\x1b"
       "8f"},
      {"origin_mode", 6, 10, "\x1b[?6hx", "\x1b[3;5r\x1b[1;1HZ"},
      // Leaving a full-screen program shows the shell's screen again.
      {"alternate_screen_left", 6, 10, "$ ls\r\nfile\r\n\x1b[1m$ vim\x1b[?1049h\x1b[0m\x1b[Hediting",
       "\x1b[?1049l typed"},
      {"alternate_screen_left_main_saved_state", 6, 10,
       "\x1b(0\x1b[?6h\x1b[1;10Hq\x1b[?1049h\x1b(B\x1b[?6l\x1b[Hediting", "\x1b[?1049lq\x1b[HZ"},
      {"saved_on_alternate_screen", 6, 10,
       "\x1b[?1049h\x1b[4;4H\x1b"
       "7\x1b[H",
       "\x1b"
       "8X"},
  };
  const std::string dirty =
      "junk\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[?1003h\x1b[?1006h\x1b[2;3r\x1b[?6h\x1b[?7l"
      "\x1b[4h\x1b(0\x1b)0\x0e\x1b[1;41m\x1b[?25l\x1b[3g\x1b[3G\x1bH\x1b[5;5H\x1b"
      "7\x1b[3 q";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenTracker a = make(c.rows, c.cols);
    a.process(c.input);
    ScreenTracker b = make(c.rows, c.cols);
    b.process(dirty);
    expect_copy_keeps_up(a, b, c.more);
  }
}

// The repaint sets the scroll region and origin mode the screen has, in
// every state that leaves the region other than the last sequence that
// set it: after a resize (which resets it), a bottom past the last row
// (clamped), a top of 0 or extra parameters, a soft reset and DECALN. The
// copy must then scroll the same rows and place the same positions.
TEST(ScreenTracker, SnapshotCarriesTheScreensRegionAndOriginMode) {
  struct Case {
    const char* name;
    std::string input;
    TerminalSize resized;  // the size after the input (10 x 20 unchanged)
  };
  const TerminalSize same{10, 20};
  const std::vector<Case> cases = {
      {"resized_below_a_region", "\x1b[1;6r\x1b[6;1Hprompt", {12, 20}},
      {"resized_in_origin_mode", "\x1b[3;6r\x1b[?6h\x1b[2;1Hx", {12, 20}},
      {"resized_with_a_region_down_to_the_last_row", "\x1b[3;10r\x1b[?6h\x1b[2;1Hx", {14, 20}},
      {"resized_shorter", "\x1b[2;9r\x1b[?6h\x1b[3;1Hx", {6, 20}},
      {"resized_on_the_alternate_screen", "\x1b[?1049h\x1b[2;5r\x1b[?6h\x1b[2;2Hx", {12, 20}},
      {"bottom_past_the_last_row", "\x1b[3;40r\x1b[?6h\x1b[2;1Hx", same},
      {"top_of_0", "\x1b[0;7r\x1b[7;1Hprogress", same},
      {"top_of_0_in_origin_mode", "\x1b[0;7r\x1b[?6h\x1b[3;1Hx", same},
      {"extra_parameters", "\x1b[3;7;1r\x1b[?6h\x1b[2;1Hx", same},
      {"soft_reset", "\x1b[3;7r\x1b[?6h\x1b[2;1Hx\x1b[!p", same},
      {"screen_alignment", "\x1b[3;7r\x1b[?6h\x1b[2;1Hx\x1b#8", same},
  };
  // Positions relative to the region, then line feeds at its bottom.
  const std::string more = "A\x1b[1;1HB\x1b[99;2H\n\n\nC";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenTracker a = make(10, 20);
    a.process(c.input);
    ASSERT_TRUE(a.try_set_size(c.resized.rows, c.resized.cols));
    ScreenTracker b = make(c.resized.rows, c.resized.cols);
    expect_copy_keeps_up(a, b, more);
  }
}

// A repaint taken while the output is inside a sequence, a string or a
// character ends with its start: the rest of it, when the workload writes
// it, finishes it on the copy as on the original, instead of showing as
// text.
TEST(ScreenTracker, SnapshotInsideASequenceEndsWithItsStart) {
  struct Case {
    const char* name;
    std::string input;
    std::string more;
  };
  const std::string digits(40, '1');
  const std::vector<Case> cases = {
      {"position", "\x1b[H\x1b[2Jbefore\x1b[4", ";7HX"},
      {"escape alone", "ab\x1b", "[3;2HX"},
      {"region", "ab\x1b[2;", "4r\x1b[4;1Hx\n\ny"},
      {"title", "ab\x1b]2;ti", "tle\x07X"},
      {"title ended by ESC", "ab\x1b]2;title\x1b", "\\X"},
      {"character", "ab\xe4\xb8", "\xadX"},
      {"character set", "ab\x1b(", "0qX"},
      {"private mode with a control inside", "ab\x1b[?2\r5", "l\x1b[1;5HX"},
      {"colour with subparameters", "ab\x1b[38:5:", "196mX"},
      {"parameter ended", "ab\x1b[1;", "4HX"},
      {"many parameters", "ab\x1b[" + digits.substr(0, 1) + std::string(34, ';'), "3HX"},
      {"ignored", "ab\x1b[1?", "3HX"},
      {"device string", "ab\x1bP1$r", "x\x1b\\X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenTracker a = make(6, 10);
    a.process(c.input);
    EXPECT_TRUE(a.terminal().mid_sequence());
    ScreenTracker b = make(6, 10);
    b.process(a.snapshot() + a.unfinished());
    a.process(c.more);
    b.process(c.more);
    expect_same_screen(a, b);
  }
  ScreenTracker done = make(6, 10);
  done.process("ab\x1b[1mc");
  EXPECT_EQ(done.unfinished(), "");
}

// A terminal a row taller than the session's screen, whose last row gets a
// drawing of its own (the attach's status bar: the region the whole screen,
// the pen reset, ASCII in G0 and in use), carries on showing the session's
// screen once the emulator's resume follows the drawing: the session's
// next bytes land as they do on its own screen, its saved cursor included,
// and the drawing stays on the last row.
TEST(Terminal, ResumeAfterADrawingBelowPutsTheSessionsStateBack) {
  struct Case {
    const char* name;
    std::string input;
    std::string more;  // what the session writes after the drawing
  };
  const std::vector<Case> cases = {
      {"prompt", "$ ls\r\nfile\r\n$ ", "xy\x1b[1;1Hq\x1b[5;1H\n\nqlast"},
      {"pending_wrap", "abcdefghij", "k"},
      {"pending_wrap_wide_in_insert_mode", "\x1b[4habcdefgh\xe4\xb8\xad", "k"},
      {"pending_wrap_in_line_drawing", "\x1b(0abcdefghij", "kq"},
      {"saved_cursor",
       "\x1b[3;4H\x1b[1;32m\x1b"
       "7\x1b[0m\x1b[5;1Hbottom",
       "\x1b"
       "8X"},
      {"line_drawing_in_g0", "\x1b(0qq", "qq\x1b(Bx"},
      {"line_drawing_in_g1_shifted_out", "\x1b)0\x0eqq", "qq\x0fx"},
      {"pen", "\x1b[1;4:3;31;48;5;200mred", "more"},
      {"region", "\x1b[2;4r\x1b[4;1Hx", "\n\n\nend"},
      {"origin_mode_in_region", "\x1b[2;4r\x1b[?6h\x1b[2;3Hx", "y\x1b[1;1HZ\n\n\n\nW"},
      {"alternate_screen", "\x1b[?1049hfull\x1b[3;3H", "X\x1b[1;1HY"},
  };
  const std::string drawing = "\x1b[r\x1b[6;1H\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7mBAR\x1b[0m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal session(5, 10);
    Terminal terminal(6, 10);
    terminal.feed("\x1b[1;5r");
    session.feed(c.input);
    terminal.feed(c.input);
    terminal.feed(drawing + session.resume());
    session.feed(c.more);
    terminal.feed(c.more);
    std::vector<std::string> shown = screen_rows(terminal);
    EXPECT_EQ(shown.back(), "BAR");
    shown.pop_back();
    EXPECT_EQ(shown, screen_rows(session));
    for (uint16_t r = 0; r < session.rows(); ++r) {
      for (uint16_t col = 0; col < session.cols(); ++col) {
        EXPECT_EQ(terminal.style(r, col), session.style(r, col)) << r << "," << col;
      }
    }
    EXPECT_EQ(terminal.cursor(), session.cursor());
    EXPECT_EQ(terminal.pen(), session.pen());
    EXPECT_EQ(terminal.pending_wrap(), session.pending_wrap());
    EXPECT_EQ(terminal.origin_mode(), session.origin_mode());
    EXPECT_EQ(terminal.scroll_top(), session.scroll_top());
    EXPECT_EQ(terminal.scroll_bottom(), session.scroll_bottom());
  }
}

// The main screen beneath the alternate one is painted too, but never at
// the cost of a repaint too big to send: a largest screen where every cell
// has colours of its own on both screens still fits in a frame.
TEST(ScreenTracker, SnapshotOfTwoFullColourScreensStaysSendable) {
  ScreenTracker t = make(512, 512);
  std::string page;
  for (uint32_t i = 0; i < 512u * 512u; ++i) {
    page += cat("\x1b[38;2;", i % 251, ";", i % 241, ";", i % 239, ";48;2;", i % 233, ";", i % 229, ";", i % 227,
                "m\xe2\x96\x80");
  }
  t.process(page);
  t.process("\x1b[?1049h");
  t.process(page);
  const std::string snap = t.snapshot();
  EXPECT_LE(snap.size(), 16777216u);
  ScreenTracker copy = make(512, 512);
  copy.process(snap);
  expect_same_screen(t, copy);
}

// What a reattached user sees must be what the program drew, and the
// program's next bytes must land where they would have: each case gives
// the screen and cursor after the input, and after more output. The
// repaint fed into a fresh terminal must give the same cells, attributes,
// cursor and modes, and the more output the same screen in both.
struct RepaintCase {
  const char* name;
  uint16_t rows, cols;
  std::string input;
  std::vector<std::string> screen;
  CursorPosition cursor;
  std::string more;
  std::vector<std::string> screen_after;
  CursorPosition cursor_after;
};

void PrintTo(const RepaintCase& c, std::ostream* os) { *os << c.name; }

class RepaintFidelity : public testing::TestWithParam<RepaintCase> {};

TEST_P(RepaintFidelity, SameScreenThenSameNextBytes) {
  const RepaintCase& c = GetParam();
  ScreenTracker a = make(c.rows, c.cols);
  a.process(c.input);
  EXPECT_EQ(screen_rows(a.terminal()), c.screen);
  EXPECT_EQ(a.cursor(), c.cursor);
  ScreenTracker b = make(c.rows, c.cols);
  b.process(a.snapshot());
  expect_same_screen(a, b);
  EXPECT_TRUE(b.terminal().consistent());
  a.process(c.more);
  b.process(c.more);
  EXPECT_EQ(screen_rows(a.terminal()), c.screen_after);
  EXPECT_EQ(a.cursor(), c.cursor_after);
  expect_same_screen(a, b);
}

const std::vector<RepaintCase> kRepaintCases = {
    // Origin mode inside a region: the next CUP is relative to the region.
    {"origin_mode_with_region",
     6,
     10,
     "\x1b[2;4r\x1b[?6h\x1b[1;1Hx",
     {"", "x", "", "", "", ""},
     {1, 1},
     "\x1b[1;3HZ\x1b[9;1HY",
     {"", "x Z", "", "Y", "", ""},
     {3, 1}},
    // A wrap pending at the last column with a region set: the next
    // character starts the next row.
    {"pending_wrap_with_region",
     6,
     10,
     "\x1b[2;5r\x1b[3;1H0123456789",
     {"", "", "0123456789", "", "", ""},
     {2, 9},
     "ab",
     {"", "", "0123456789", "ab", "", ""},
     {3, 2}},
    {"pending_wrap_with_region_at_its_bottom",
     6,
     10,
     "\x1b[2;5r\x1b[5;1H0123456789",
     {"", "", "", "", "0123456789", ""},
     {4, 9},
     "ab",
     {"", "", "", "0123456789", "ab", ""},
     {4, 2}},
    {"pending_wrap_wide_with_region",
     4,
     10,
     "\x1b[1;3r\x1b[2;1H01234567\xe4\xb8\xad",
     {"", "01234567\xe4\xb8\xad", "", ""},
     {1, 9},
     "x",
     {"", "01234567\xe4\xb8\xad", "x", ""},
     {2, 1}},
    // All of it at once: region, origin mode, insert mode, line drawing
    // and a styled pen, with the wrap pending.
    {"pending_wrap_region_origin_insert_line_drawing",
     6,
     10,
     "\x1b[2;5r\x1b[?6h\x1b[4h\x1b(0\x1b[1;31m\x1b[2;1Hqqqqqqqqqx",
     {"", "",
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x82",
      "", "", ""},
     {2, 9},
     "q\x1b[1;2Hx",
     {"", " \xe2\x94\x82",
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
      "\xe2\x94\x80\xe2\x94\x82",
      "\xe2\x94\x80", "", ""},
     {1, 2}},
    // Underline styles, underline colour and overline, and a pen that has
    // them for the next bytes.
    {"underline_styles_colour_overline",
     2,
     20,
     "\x1b[4:3mc\x1b[21md\x1b[4:2me\x1b[4:4mf\x1b[4:5mg\x1b[0m \x1b[58;5;1;4mu\x1b[58:2::1:2:3mv\x1b[59mw"
     "\x1b[0m \x1b[53mo\x1b[55mp\x1b[4:3;58;2;200;0;0;53m",
     {"cdefg uvw op", ""},
     {0, 12},
     "x",
     {"cdefg uvw opx", ""},
     {0, 13}},
    // Where the references disagree, xterm's way.
    {"tab_keeps_pending_wrap", 3, 5, "abcde\t", {"abcde", "", ""}, {0, 4}, "x", {"abcde", "x", ""}, {1, 1}},
    // The ways of reporting keys a program set: a reattached program keeps
    // getting the keys it asked for, and its pops find its pushes.
    {"kitty_flags_and_modify_other_keys",
     3,
     10,
     "\x1b[=2u\x1b[>1u\x1b[>11u\x1b[>4;2m\x1b[?1004h$ ",
     {"$", "", ""},
     {0, 2},
     "\x1b[<uq",
     {"$ q", "", ""},
     {0, 3}},
    {"kitty_flags_on_both_screens",
     3,
     10,
     "\x1b[>1u\x1b[?1049h\x1b[>3u\x1b[>5u\x1b[>2n",
     {"", "", ""},
     {0, 0},
     "\x1b[<u\x1b[?1049l\x1b[<ux",
     {"x", "", ""},
     {0, 1}},
    {"kitty_flags_left_on_the_alternate_screen",
     3,
     10,
     "\x1b[?1049h\x1b[>3u\x1b[?1049l\x1b[2;2H\x1b"
     "7$ ",
     {"", " $", ""},
     {1, 3},
     "\x1b[?1049h\x1b[<u\x1b[?1049l\x1b"
     "8x",
     {"", " $ x", ""},
     {1, 4}},
    {"decrc_does_not_restore_pending_wrap",
     3,
     5,
     "abcde\x1b"
     "7\x1b[3;1Hz\x1b"
     "8",
     {"abcde", "", "z"},
     {0, 4},
     "x",
     {"abcdx", "", "z"},
     {0, 4}},
};

INSTANTIATE_TEST_SUITE_P(Recorded, RepaintFidelity, testing::ValuesIn(kRepaintCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace vorsa
