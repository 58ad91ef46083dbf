// The relay: which sequences it rewrites and how, that cutting the stream
// anywhere changes nothing of what comes out (and never lets half a
// sequence out), and that a terminal a row taller than the session's
// screen, fed what it lets through, shows that screen above its last row.
#include "screen/screen_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/display.hpp"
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

// A terminal of 24 rows whose region is 1..23 (the attach's layout), fed
// the session's output through a relay of 23 rows, shows in its 23 rows
// what the session's 23-row screen shows, and its cursor never reaches the
// last row.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal session(23, 20);
    Terminal terminal(24, 20);
    terminal.feed("\x1b[1;23r");
    ScreenRelay relay(23, 20, 23);
    for (const std::string& chunk : c.chunks) {
      session.feed(chunk);
      terminal.feed(relay.relay(chunk).bytes);
      EXPECT_LT(terminal.cursor().row, 23);
    }
    std::vector<std::string> shown = test::screen_rows(terminal);
    EXPECT_EQ(shown.back(), "");
    shown.pop_back();
    EXPECT_EQ(shown, test::screen_rows(session));
    EXPECT_EQ(terminal.cursor(), session.cursor());
  }
}

}  // namespace
}  // namespace vorsa
