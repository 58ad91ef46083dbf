// The row clamp: which sequences it rewrites and how, that cutting the
// stream anywhere changes nothing of what comes out (and never lets half a
// sequence out), and that a terminal a row taller than the session's
// screen, fed what it lets through, shows that screen above its last row.
#include "screen/row_clamp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/display.hpp"
#include "screen/terminal.hpp"
#include "screen_test_util.hpp"

namespace vorsa {
namespace {

std::string whole(RowClamp& clamp, std::string_view bytes) {
  std::string out;
  return std::string(clamp.filter(bytes, out));
}

TEST(RowClamp, RewritesRowsBeyondItsOwnAndPassesTheRest) {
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
      // Written again from its parameters when too long to hold.
      {"\x1b[" + zeros + "99;2H", "\x1b[23;2H"},
      {"\x1b[" + zeros + "1;4m", "\x1b[1;4m"},
      {"\x1b[" + zeros + "1?h", "\x1b[1?h"},
  };
  for (const Case& c : cases) {
    RowClamp clamp(23);
    EXPECT_EQ(whole(clamp, c.in), c.out) << quoted(c.in);
  }
}

TEST(RowClamp, PassesUnchangedOutputWithoutCopyingIt) {
  RowClamp clamp(23);
  std::string out;
  const std::string in = "text \x1b[1;31mred\x1b[0m \x1b[5;1Hthere\r\n";
  const std::string_view got = clamp.filter(in, out);
  EXPECT_EQ(got.data(), in.data());
  EXPECT_EQ(got.size(), in.size());
}

// The output of a stream cut anywhere is the output of the whole stream,
// and no piece ends in the middle of a sequence that may be rewritten.
TEST(RowClamp, ASequenceCutAnywhereIsHeldAndComesOutWhole) {
  const std::string stream =
      "top\x1b[99;1Hx\x1b[31m\x1b[5r\x1b[12;3f\x1b[9\n9d\x1b"
      "c\x1b[?25l\x1b[5\x80;\n1m\x1b\x7f\r[99;1H\x1b[" +
      std::string(300, '1') + "H\x1b[2;3Hend";
  RowClamp reference(23);
  const std::string expected = whole(reference, stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    RowClamp clamp(23);
    std::string out;
    std::string got(clamp.filter(std::string_view(stream).substr(0, cut), out));
    // What went out of the first piece is never the start of a position
    // or a region still to be decided.
    const size_t esc = got.rfind('\x1b');
    if (esc != std::string::npos) {
      const std::string_view tail = std::string_view(got).substr(esc + 1);
      EXPECT_FALSE(tail.empty() || (tail[0] == '[' && tail.find_first_not_of("[0123456789;") == tail.npos))
          << cut << ": " << quoted(got);
    }
    got += clamp.filter(std::string_view(stream).substr(cut), out);
    EXPECT_EQ(got, expected) << cut;
  }
  RowClamp bytewise(23);
  std::string got;
  for (char c : stream) {
    std::string out;
    got += bytewise.filter(std::string_view(&c, 1), out);
  }
  EXPECT_EQ(got, expected);
}

// A terminal of 24 rows whose region is 1..23 (the attach's layout), fed
// the session's output through a clamp of 23 rows, shows in its 23 rows
// what the session's 23-row screen shows, and its cursor never reaches the
// last row.
TEST(RowClamp, ATerminalARowTallerShowsTheSessionsScreenAboveItsLastRow) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal session(23, 20);
    Terminal terminal(24, 20);
    terminal.feed("\x1b[1;23r");
    RowClamp clamp(23);
    for (const std::string& chunk : c.chunks) {
      session.feed(chunk);
      std::string out;
      terminal.feed(clamp.filter(chunk, out));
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
