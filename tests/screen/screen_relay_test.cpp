// The relay: which sequences it rewrites and how, that cutting the stream
// anywhere changes nothing of what comes out (and never lets half a
// sequence out), and that a terminal a row taller than the session's
// screen, fed what it lets through, shows that screen above its last row.
#include "screen/screen_relay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/display.hpp"
#include "lib/base/error.hpp"
#include "lib/sys/proc.hpp"
#include "screen/terminal.hpp"
#include "screen_test_util.hpp"

namespace vorsa {
namespace {

std::string whole(ScreenRelay& relay, std::string_view bytes) { return std::string(relay.relay(bytes).bytes); }

TEST(ScreenRelay, RewritesRowsBeyondItsOwnAndPassesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string zeros(300, '0');
  const std::vector<Case> cases = {
      {"\x1b[99;1H", "\x1b[23;1H"},
      {"\x1b[24;5f", "\x1b[23;5f"},
      {"\x1b[99H", "\x1b[23H"},
      {"\x1b[99;H", "\x1b[23H"},
      {"\x1b[30d", "\x1b[23d"},
      // A region's bottom: its default is the terminal's last row.
      {"\x1b[r", "\x1b[1;23r"},
      {"\x1b[5r", "\x1b[5;23r"},
      {"\x1b[5;0r", "\x1b[5;23r"},
      {"\x1b[5;99r", "\x1b[5;23r"},
      {"\x1b[;99r", "\x1b[1;23r"},
      // A full reset gives the terminal its whole screen as the region.
      {"a\x1b"
       "cb",
       "a\x1b"
       "c\x1b[1;23rb"},
      // Within the rows, or not a position: as they came.
      {"\x1b[23;80H\x1b[23d\x1b[5;20r\x1b[1;23r", "\x1b[23;80H\x1b[23d\x1b[5;20r\x1b[1;23r"},
      {"\x1b[99A\x1b[99B\x1b[99;1m\x1b[?99;1H\x1b[99;1 H\x1b[>99r",
       "\x1b[99A\x1b[99B\x1b[99;1m\x1b[?99;1H\x1b[99;1 H\x1b[>99r"},
      {"\x1b(0\x1b]0;\x1b[99;1H\x07", "\x1b(0\x1b]0;\x1b[23;1H\x07"},
      // Controls inside are executed as they come: they go first.
      {"\x1b[9\n9;\r1H", "\n\r\x1b[23;1H"},
      // ESC starts a new sequence, CAN and SUB end one.
      {"\x1b[9\x1b[99;1H", "\x1b[9\x1b[23;1H"},
      {"\x1b\x1b[99;1H", "\x1b\x1b[23;1H"},
      {"\x1b[99\x18;1H", "\x1b[99\x18;1H"},
      // However long.
      {"\x1b[" + zeros + "99;2H", "\x1b[23;2H"},
      {"\x1b[" + zeros + "1;4m", "\x1b[" + zeros + "1;4m"},
  };
  for (const Case& c : cases) {
    ScreenRelay relay(23, 80, 23);
    EXPECT_EQ(whole(relay, c.in), c.out) << quoted(c.in);
  }
}

// On the last row below a smaller region (23 of 23, 20 columns), a move
// down the session stops at goes nowhere; where the session stopped
// waiting to wrap, the terminal is told to stop too. Inside a sequence,
// that goes before it, or cancels it and begins it again when the
// terminal has its start already.
TEST(ScreenRelay, ADroppedMoveEndsTheWaitToWrapItEnded) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  const std::string at_end = "\x1b[5;10r\x1b[23;20HX";
  const std::string wide = "\x1b[5;10r\x1b[23;19H\xe4\xb8\x80";
  std::vector<Case> cases = {
      // A next line is a carriage return, which ends the wait itself.
      {{at_end + "\033Efox"}, at_end + "\rfox"},
      {{at_end + "\x1b[Efox"}, at_end + "\rfox"},
      // Not waiting: dropped, as before.
      {{"\x1b[5;10r\x1b[23;5HX\n\x1b[Bfox"}, "\x1b[5;10r\x1b[23;5HXfox"},
      // Inside a sequence: before it, also when it began in the last chunk
      // and was held, and after cancelling it when it went out.
      {{at_end + "\x1b[2\nmfox"}, at_end + "\x1b[20G\x1b[2mf\rox"},
      {{at_end + "\x1b[2", "\nmfox"}, at_end + "\x1b[20G\x1b[2mf\rox"},
      {{at_end + "\x1b[2", "\n", "mfox"}, at_end + "\x1b[20G\x1b[2mf\rox"},
      {{at_end + "\x1b[?2", "5\nlfox"}, at_end + "\x1b[?25\x18\x1b[20G\x1b[?25lf\rox"},
      {{at_end + "\x1b(", "\n0q"}, at_end + "\x1b(\x18\x1b[20G\x1b(0q"},
      // A wide character that does not fit in the last column clears it
      // as it wraps, and the terminal's does too.
      {{"\x1b[5;10r\x1b[23;20H\xe4\xb8\x80"}, "\x1b[5;10r\x1b[23;20H\x1b[K\r\xe4\xb8\x80"},
  };
  // Every move down, after an ASCII and after a wide character in the last
  // column.
  for (const std::string& before : {at_end, wide}) {
    for (const char* move : {"\n", "\v", "\f", "\033D", "\x1b[B", "\x1b[2B", "\x1b[e", "\x1b[3e"}) {
      cases.push_back({{before + move + "fox"}, before + "\x1b[20Gf\rox"});
    }
  }
  for (const Case& c : cases) {
    ScreenRelay relay(23, 20, 23);
    std::string got;
    for (const std::string& chunk : c.in) got += whole(relay, chunk);
    EXPECT_EQ(got, c.out) << quoted(c.in.back());
  }
}

// Whatever control ends the session's waiting to wrap, the terminal's ends
// first with a move to the last column, so that the control meets the same
// cursor there whatever the terminal's rules (some keep waiting through
// these, and erase past the last column); but where the control sets the
// column itself.
TEST(ScreenRelay, AControlThatEndsTheWaitToWrapEndsTheTerminalsFirst) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  };
  const std::string at_end = "\x1b[5;10r\x1b[23;20HX";
  const std::string wide = "\x1b[5;10r\x1b[23;19H\xe4\xb8\x80";
  const std::string top = "\x1b[1;20HX";
  std::vector<Case> cases = {
      // Off the last row too.
      {{top + "\b"}, top + "\x1b[20G\b"},
      {{top + "\n"}, top + "\x1b[20G\n"},
      // Controls that set the column, and a cursor that does not wait.
      {{top + "\r\x1b[3;1Hx\x1b[1;20HX\x1b[5Gy\x1b[1;20HX\x1b[2;3fz"},
       top + "\r\x1b[3;1Hx\x1b[1;20HX\x1b[5Gy\x1b[1;20HX\x1b[2;3fz"},
      {{"\x1b[1;19HX\b\x1b[K"}, "\x1b[1;19HX\b\x1b[K"},
      // Inside a sequence: before it, also when it was held, and after
      // cancelling it when the terminal has its start.
      {{at_end + "\x1b[1\b;2mfox"}, at_end + "\x1b[20G\x1b[1\b;2mfo\rx"},
      {{at_end + "\x1b[", "Kfox"}, at_end + "\x1b[20G\x1b[Kf\rox"},
      {{at_end + "\x1b[?", "1Kfox"}, at_end + "\x1b[?1\x18\x1b[20G\x1b[?1Kf\rox"},
      // An erase from the second column of a wide character erases the
      // character whole first, in its colours.
      {{"\x1b[1;5H\xe4\xb8\x80\x1b[6G\x1b[31m\x1b[X"},
       "\x1b[1;5H\xe4\xb8\x80\x1b[6G\x1b[31m\x1b[5G\x1b[0m\x1b[2X\x1b[0;31m\x1b[6G\x1b[X"},
      {{"\x1b[1;5H\xe4\xb8\x80\x1b[6G\x1b[?K\x1b[5G\x1b[1K"},
       "\x1b[1;5H\xe4\xb8\x80\x1b[6G\x1b[5G\x1b[2X\x1b[6G\x1b[?K\x1b[5G\x1b[1K"},
  };
  // On the last row below a smaller region, after an ASCII and after a
  // wide character in the last column: the next character there is the
  // last column's, or the one before it after a move left.
  for (const std::string& before : {at_end, wide}) {
    for (const char* control :
         {"\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[X", "\x1b[P", "\x1b[@", "\x1b[a", "\x1b[23d"}) {
      // After a wide character, the erases from the cursor erase it first.
      const bool erases_wide = before == wide && std::string_view("KJXP@").find(control[2]) != std::string_view::npos;
      cases.push_back({{before + control + "fox"},
                       before + (erases_wide ? "\x1b[19G\x1b[2X\x1b[20G" : "\x1b[20G") + control + "f\rox"});
    }
    for (const char* control : {"\b", "\x1b[D"}) {
      cases.push_back({{before + control + "fox"}, before + "\x1b[20G" + control + "fo\rx"});
    }
  }
  for (const Case& c : cases) {
    ScreenRelay relay(23, 20, 23);
    std::string got;
    for (const std::string& chunk : c.in) got += whole(relay, chunk);
    EXPECT_EQ(got, c.out) << quoted(c.in.back());
  }
}

// What the session ignores, or gives the terminal its whole screen for.
TEST(ScreenRelay, DropsLinesMovedOutsideTheRegionAndSetsItAgainAfterResets) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x1b[1;10r\x1b[23;1Hlast\x1b[M\x1b[2L", "\x1b[1;10r\x1b[23;1Hlast"},
      {"\x1b[5;20r\x1b[2;1Habove\x1b[L\x1b[\r3M", "\x1b[5;20r\x1b[2;1Habove\r"},
      // Inside the region, and with a marker or an intermediate: as they came.
      {"\x1b[1;10r\x1b[10;1H\x1b[L\x1b[M\x1b[?M\x1b[23;1H\x1b[1 M",
       "\x1b[1;10r\x1b[10;1H\x1b[L\x1b[M\x1b[?M\x1b[23;1H\x1b[1 M"},
      {"\x1b[5;10r\x1b[12;7H\x1b[!p", "\x1b[5;10r\x1b[12;7H\x1b[!p\x1b[1;23r\x1b[12;7H"},
      {"\x1b[!p", "\x1b[!p\x1b[1;23r"},
      // What a soft reset resets is reset again for terminals that reset
      // less, and origin mode after an alignment.
      {"\x1b[3;20r\x1b[?6h\x1b[4h\x1b[?7l\x1b[1m\x1b(0\x1b[?25l\x1b[?1h\x1b=\x1b[5;7H\x1b[!p",
       "\x1b[3;20r\x1b[?6h\x1b[4h\x1b[?7l\x1b[1m\x1b(0\x1b[?25l\x1b[?1h\x1b=\x1b[5;7H\x1b[!p"
       "\x1b[?6l\x1b[?7h\x1b[4l\x1b[?25h\x1b[?1l\x1b>\x1b[0m\x1b(B\x1b)B\x0f\x1b[1;23r\x1b[7;7H"},
      {"\x1b[5;5H\x1b"
       "7\x1b[!p",
       "\x1b[5;5H\x1b"
       "7\x1b[!p\x1b[H\x1b"
       "7\x1b[1;23r\x1b[5;5H"},
      {"\x1b[?6h\x1b#8", "\x1b[?6h\x1b#8\x1b[?6l\x1b[1;23r"},
      // A restored cursor is set again as the session restored it.
      {"\x1b[5;5H\x1b"
       "7\x1b[9;9H\x1b"
       "8x",
       "\x1b[5;5H\x1b"
       "7\x1b[9;9H\x1b"
       "8\x1b[?6l\x1b[0m\x1b(B\x1b)B\x0f\x1b[1;23r\x1b[5;5Hx"},
      // A repetition that would wrap on the last row below the region, in
      // pieces that do not, each after a character; rows written over whole
      // only once.
      {"\x1b[5;10r\x1b[23;78Hab\x1b[170b", "\x1b[5;10r\x1b[23;78Hab\x1b[1b\rb\x1b[79b\rb\x1b[8b"},
      {"\x1b[5;10r\x1b[22;80Hx\x1b[85b", "\x1b[5;10r\x1b[22;80Hx\x1b[80b\rx\x1b[4b"},
      {"\x1b[5;10r\x1b[23;1H\xe4\xb8\x80\x1b[42b", "\x1b[5;10r\x1b[23;1H\xe4\xb8\x80\x1b[39b\r\xe4\xb8\x80\x1b[2b"},
      {"\x1b[5;10r\x1b[23;1Hx\x1b[79b\x1b[1;10r\x1b[10;1Hx\x1b[99b",
       "\x1b[5;10r\x1b[23;1Hx\x1b[79b\x1b[1;10r\x1b[10;1Hx\x1b[99b"},
      {"\x1b[5;10r\x1b#8", "\x1b[5;10r\x1b#8\x1b[1;23r"},
  };
  for (const Case& c : cases) {
    ScreenRelay relay(23, 80, 23);
    EXPECT_EQ(whole(relay, c.in), c.out) << quoted(c.in);
  }
}

// A repetition repeats the terminal's last printed character: after the
// bar was printed, or anything but a character since (some terminals then
// repeat nothing), the session's is printed once first, and with none
// printed since the start or a reset it goes nowhere.
TEST(ScreenRelay, ARepetitionRepeatsTheSessionsCharacter) {
  ScreenRelay relay(23, 80, 23);
  EXPECT_EQ(whole(relay, "\x1b[5ba\x1b[3b"), "a\x1b[3b");
  relay.printed_elsewhere();
  EXPECT_EQ(whole(relay, "\x1b[3b\x1b[2b"), "a\x1b[2ba\x1b[1b");
  EXPECT_EQ(whole(relay, "a\x1b[1m\x1b[3b\a\x1b[b"), "a\x1b[1ma\x1b[2b\aa");
  relay.printed_elsewhere();
  EXPECT_EQ(whole(relay, "\x1b[b\033c\x1b[4b\xc3\xa9\x1b[2b"), "a\033c\x1b[1;23r\xc3\xa9\x1b[2b");
}

// The bar goes with the screen it was on, or with the alternate screen
// entered again: every switch in a chunk asks for it, wherever the chunk
// ends.
TEST(ScreenRelay, EverySwitchOfScreensChangesTheLayout) {
  struct Case {
    std::string in;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"\x1b[?1049h", true},
      {"\x1b[?1049h\x1b[?1049l", true},
      {"\x1b[?1049h\x1b[?1049l\x1b[?1049h", true},
      {"\x1b[?1049h\x1b[?1049h", true},
      {"\x1b[?47h\x1b[?47l", true},
      {"\x1b[?1047h\x1b[?1047l", true},
      {"\x1b[?25l\x1b[?2004h", false},
  };
  for (const Case& c : cases) {
    ScreenRelay relay(23, 80, 23);
    relay.relay("\x1b[?1049h");  // on the alternate screen already
    EXPECT_EQ(relay.relay(c.in).layout_changed, c.changed) << quoted(c.in);
  }
}

TEST(ScreenRelay, PassesUnchangedOutputWithoutCopyingIt) {
  ScreenRelay relay(23, 80, 23);
  const std::string in = "text \x1b[1;31mred\x1b[0m \x1b[5;1Hthere\r\n";
  const std::string_view got = relay.relay(in).bytes;
  EXPECT_EQ(got.data(), in.data());
  EXPECT_EQ(got.size(), in.size());
}

// The output of a stream cut anywhere is the output of the whole stream,
// and no piece ends in the middle of a sequence that may be rewritten.
TEST(ScreenRelay, ASequenceCutAnywhereIsHeldAndComesOutWhole) {
  const std::string stream =
      "top\x1b[99;1Hx\x1b[31m\x1b[5r\x1b[12;3f\x1b[9\n9d\x1b"
      "c\x1b[?25l\x1b[5\x80;\n1m\x1b\x7f\r[99;1H\x1b[" +
      std::string(300, '1') + "H\x1b[2;3Hend";
  ScreenRelay reference(23, 80, 23);
  const std::string expected = whole(reference, stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ScreenRelay relay(23, 80, 23);
    std::string got(relay.relay(std::string_view(stream).substr(0, cut)).bytes);
    // What went out of the first piece is never the start of a position
    // or a region still to be decided.
    const size_t esc = got.rfind('\x1b');
    if (esc != std::string::npos) {
      const std::string_view tail = std::string_view(got).substr(esc + 1);
      EXPECT_FALSE(tail.empty() || (tail[0] == '[' && tail.find_first_not_of("[0123456789;") == tail.npos))
          << cut << ": " << quoted(got);
    }
    got += relay.relay(std::string_view(stream).substr(cut)).bytes;
    EXPECT_EQ(got, expected) << cut;
  }
  ScreenRelay bytewise(23, 80, 23);
  std::string got;
  for (char c : stream) got += bytewise.relay(std::string_view(&c, 1)).bytes;
  EXPECT_EQ(got, expected);
}

// A terminal a row taller than the session's screen, laid out as an attach
// lays it out (its region 1..rows, a bar on its last row), fed the
// session's output through a relay, the bar painted again as the client
// paints it when the relay says the layout changed.
class AttachedTerminal {
 public:
  // With `lax`, the terminal follows the laxer rules (Terminal::follow_lax_rules).
  AttachedTerminal(uint16_t rows, uint16_t cols, bool lax)
      : session_(rows, cols), terminal_(rows + 1, cols), relay_(rows, cols, rows) {
    if (lax) terminal_.follow_lax_rules();
    terminal_.feed(cat("\x1b[1;", rows, "r"));
    paint();
  }

  void feed(std::string_view chunk) {
    session_.feed(chunk);
    const ScreenRelay::Relayed r = relay_.relay(chunk);
    terminal_.feed(r.bytes);
    // Inside a sequence the terminal has begun, the paint waits for its end.
    paint_owed_ = paint_owed_ || r.layout_changed;
    if (paint_owed_ && !(relay_.terminal().mid_sequence() && !relay_.holding_sequence())) {
      paint();
      paint_owed_ = false;
    }
  }

  // Nothing reached the bar (once painted again when the layout changed),
  // and, the output at rest, the terminal's cursor is where the session's
  // is, waiting to wrap when it is.
  void expect_bar_kept() const {
    if (!paint_owed_) {
      EXPECT_EQ(test::screen_rows(terminal_).back(), "bar");
    }
    if (session_.mid_sequence()) return;
    EXPECT_EQ(terminal_.cursor(), session_.cursor());
    EXPECT_EQ(terminal_.pending_wrap(), session_.pending_wrap());
  }
  void expect_session_shown() const {
    if (session_.mid_sequence()) return;
    std::vector<std::string> shown = test::screen_rows(terminal_);
    shown.pop_back();
    EXPECT_EQ(shown, test::screen_rows(session_));
  }

 private:
  void paint() {
    relay_.printed_elsewhere();
    terminal_.feed(cat("\x1b[r\x1b[", terminal_.rows(), ";1H\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7mbar\x1b[0m",
                       relay_.terminal().resume()));
  }

  Terminal session_;
  Terminal terminal_;
  ScreenRelay relay_;
  bool paint_owed_ = false;
};

// Fed through the relay, the terminal shows in its top 23 rows what the
// session's 23-row screen shows, and nothing reaches the bar.
TEST(ScreenRelay, ATerminalARowTallerShowsTheSessionsScreenAboveItsLastRow) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"top on exit", {"\x1b[H\x1b[2Jtasks\x1b[?1l\x1b>\x1b[24;1H\r\n\x1b[?12l\x1b[?25h\x1b[K", "one\r\ntwo\r\n"}},
      {"a position far down", {"\x1b[99;1Hone\r\ntwo\r\nthree"}},
      {"a vertical position", {"x\x1b[40dyz\r\nw"}},
      {"a region to far down", {"\x1b[5;99r\x1b[99;1Hone\r\ntwo\r\n\x1b[rthree\r\n\x1b[1;1H\x1b[99Bfour\n"}},
      {"a full reset",
       {"\x1b"
        "c" +
        std::string(30, '\n') + "after"}},
      {"cut inside the sequence", {"line\x1b[9", "9;", "1Hone\r\n", "two"}},
      // On its last row below a smaller region, the session's cursor goes
      // no further down, and neither may the terminal's.
      {"moves down below a smaller region",
       {"\x1b[5;10r\x1b[23;1Hlast\n\vx\x1b"
        "Dy\x1b"
        "Ez\x1b[5Bw\x1b[3e\x1b[2E\x1b[20;3H\x1b[9Bv\x1b[20;1H\x1b[9E",
        "u"}},
      {"a line feed cut from its sequence", {"\x1b[5;10r\x1b[23;1H\x1b[2\n", "\n;4Hz"}},
      {"lines that wrap below a smaller region",
       {"\x1b[5;10r\x1b[23;1H" + std::string(30, 'a') + "\xc3", "\xa9" + std::string(19, 'b') +
                                                                    "\xe4\xb8\x80"
                                                                    "c"}},
      // A move the session stops at ends its waiting to wrap.
      {"moves down after the last column",
       {"\x1b[1;10r\x1b[23;20HX\nfox\x1b[23;20HX\x1b"
        "Dfox\x1b[23;20HX\x1b[2Bfox\x1b[23;19H\xe4\xb8\x80\x1b[efox",
        "\x1b[23;20HX\x1b[2\n", "m\vfox\x1b[23;20HX\x1b[?2", "5\nhfox"}},
      {"a wide character that does not fit",
       {"\x1b[1;10r\x1b[23;1H" + std::string(20, 'a') + "\x1b[23;20H\xe4\xb8\x80"}},
      {"repetitions", {"\x1b[1;10r\x1b[22;20Hx\x1b[45b\x1b[23;3H\xe4\xb8\x80\x1b[30by"}},
      {"resets that take the whole screen",
       {"\x1b[1;10r\x1b#8\x1b[23;1Hxy\n\nz", "\x1b[1;10r\x1b[23;5H\x1b[!pab\n\ncd"}},
      // A terminal may keep what the session's soft reset and alignment
      // reset, or repeat only right after a character.
      {"modes a soft reset resets",
       {"\x1b[2;10r\x1b[?6h\x1b[4h\x1b[?7l\x1b[1m\x1b(0\x1b[5;5H\x1b"
        "7\x1b[!pqq\x1b[20;1H" +
        std::string(30, 'w') + "\x1b[23;1Hab\x1b" + "8x"}},
      {"origin mode after an alignment", {"\x1b[2;10r\x1b[?6h\x1b#8\x1b[2;10r\x1b[3;1Hx"}},
      {"a repetition after a control", {"ab\x1b[1m\x1b[3b\x1b[2b\r\x1b[b"}},
      {"a cursor saved apart from the alternate screen's",
       {"\x1b[3;3H\x1b"
        "7\x1b[10;10H\x1b[?1049h\x1b[5;5Hx\x1b[?1049l\x1b"
        "8y"}},
      // Some terminals keep waiting to wrap through these.
      {"controls that end the wait to wrap",
       {"\x1b[1;10r\x1b[23;18Habc\x1b[Kfox\x1b[23;18Habc\bfox\x1b[23;18Habc\x1b[3Dfox\x1b[23;18Habc\x1b[afox",
        "\x1b[23;18Habc\x1b[23dfox\x1b[23;18Habc\x1b[2Kfox\x1b[23;18Habc\x1b[Jfox\x1b[23;18Habc\x1b[Pfox",
        "\x1b[23;18Habc\x1b[Xfox\x1b[23;18Habc\x1b[@fox\x1b[23;18Habc\x1b[1Kfox\x1b[5;20Habc\nfox"}},
  };
  for (const bool lax : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(cat(c.name, lax ? ", lax rules" : ""));
      AttachedTerminal terminal(23, 20, lax);
      for (const std::string& chunk : c.chunks) {
        SCOPED_TRACE(quoted(chunk));
        terminal.feed(chunk);
        terminal.expect_bar_kept();
      }
      terminal.expect_session_shown();
    }
  }
}

// Streams recorded from sessions whose attached terminal once showed
// something else (written in one piece, as a program writes them): screen
// switches, soft resets, wide characters in the last column, regions,
// lines inserted and deleted.
TEST(ScreenRelay, RecordedStreamsShowTheSessionsScreen) {
  for (const char* name : {"stream-seed90.bin", "stream-seed42.bin"}) {
    const Result<std::string> stream = read_text_file(cat(VORSA_SOURCE_DIR, "/tests/data/attach/", name));
    ASSERT_TRUE(stream) << stream.error().to_string();
    for (const bool lax : {false, true}) {
      SCOPED_TRACE(cat(name, lax ? ", lax rules" : ""));
      AttachedTerminal terminal(29, 100, lax);
      terminal.feed(*stream);
      terminal.expect_bar_kept();
      terminal.expect_session_shown();
    }
  }
}

// Random streams that keep the cursor near the last rows of a small screen,
// under every kind of region, with everything that moves down, wraps,
// moves lines or resets there, cut into random chunks: the bar is never
// touched and the terminal shows the session's screen after every chunk.
// (Origin mode stays off: with it, a restored cursor may be outside the
// region, where a paint cannot put it back.)
TEST(ScreenRelay, RandomStreamsAtTheBottomNeverReachTheBar) {
  // clang-format off
  const std::vector<std::string> pieces = {
      "x", "abcdefghij", "\xe4\xb8\x80", "\xc3\xa9", "\n", "\v", "\f", "\r", "\b", "\t", "\033D", "\033E", "\033M",
      "\x1b[B", "\x1b[3B", "\x1b[e", "\x1b[E", "\x1b[2E", "\x1b[A", "\x1b[L", "\x1b[2M", "\x1b[K", "\x1b[J",
      "\x1b[P", "\x1b[@", "\x1b[3S", "\x1b[T", "\x1b[8;10H", "\x1b[8;9H", "\x1b[7;10H", "\x1b[9;1H", "\x1b[99d",
      "\x1b[10G", "\x1b[2;5r", "\x1b[1;7r", "\x1b[3;99r", "\x1b[r", "\x1b[4r", "\x1b[?7l", "\x1b[?7h", "\x1b[4h",
      "\x1b[4l", "\0337", "\0338", "\x1b[!p", "\x1b#8", "\033c", "\x1b[?1049h", "\x1b[?1049l", "\x1b[1;31m",
      "\x1b[2\nm", "\x1b[?2\v5h", "\x1b(\n0", "\x1b[3\n;\n5H", "\x1b[4b", "\x1b[25b", "\x1b[1K", "\x1b[2K",
      "\x1b[1J", "\x1b[X", "\x1b[D", "\x1b[a", "\x1b[8d", "\x1b[1m\x1b[2b"};
  // clang-format on
  // Against a terminal of the emulator's own rules, and one of laxer rules.
  for (uint32_t run = 0; run < 400; ++run) {
    const uint32_t seed = run % 200 + 1;
    const bool lax = run >= 200;
    SCOPED_TRACE(cat("seed ", seed, lax ? ", lax rules" : ""));
    std::mt19937 random(seed);
    std::string stream = "\x1b[8;1H";
    for (int i = 0; i < 120; ++i) stream += pieces[random() % pieces.size()];
    AttachedTerminal terminal(8, 10, lax);
    for (size_t at = 0; at < stream.size();) {
      const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 12);
      terminal.feed(std::string_view(stream).substr(at, n));
      at += n;
      terminal.expect_bar_kept();
      terminal.expect_session_shown();
      if (testing::Test::HasFailure()) {
        ADD_FAILURE() << quoted(stream.substr(0, at));
        return;
      }
    }
  }
}

}  // namespace
}  // namespace vorsa
