#include "screen/screen_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/terminal.hpp"
#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::make;
using test::screen_rows;

TEST(ScreenTracker, LayoutReports) {
  using L = std::optional<LayoutChange>;
  ScreenTracker t = make(24, 80);
  EXPECT_EQ(t.process("hello\r\n"), L{});
  EXPECT_EQ(t.process("\x1b[?1049h"), (L{{true, false, false}}));
  EXPECT_EQ(t.process("more"), L{});
  EXPECT_EQ(t.process("\x1b[?1049l"), (L{{false, false, false}}));
  EXPECT_EQ(t.process("\x1b[?1049hx\x1b[?1049l"), L{});  // in and out again: no change
  EXPECT_EQ(t.process("\x1b[2J"), (L{{false, false, true}}));
  EXPECT_EQ(t.process("\x1b[2;24r"), L{});
  EXPECT_EQ(t.process("\x1b[r"), (L{{false, true, false}}));
  EXPECT_EQ(t.process("\x1b[?1049h\x1b[1;24r\x1b[J"), (L{{true, true, true}}));
  // A margin sequence split across chunks is still seen.
  EXPECT_EQ(t.process("\x1b[5;2"), L{});
  EXPECT_EQ(t.process("0r"), L{});
  EXPECT_EQ(t.terminal().region(), (std::optional<Margins>{{5, 20}}));
  // The region is the emulator's, by its rules: a bottom past the last row
  // is clamped, a top of 0 and extra parameters count as xterm has them,
  // and a soft reset, DECALN and a full reset set the whole screen.
  struct Case {
    const char* input;
    L reported;
    std::optional<Margins> region;
  };
  const std::vector<Case> cases = {
      {"\x1b[5;99r", L{}, Margins{5, 24}},
      {"\x1b[0;20r", L{}, Margins{1, 20}},
      {"\x1b[3;20;7r", L{}, Margins{3, 20}},
      {"\x1b[0;99r", L{{true, true, false}}, std::nullopt},
      {"\x1b[!p", L{{true, true, false}}, std::nullopt},
      {"\x1b#8", L{{true, true, false}}, std::nullopt},
      {"\x1b"
       "c",
       L{{false, true, false}}, std::nullopt},
      {"\x1b[?5r\x1b[10;5r\x1b[2K", L{}, Margins{5, 20}},
      {"\x1b[?J", L{{true, false, true}}, Margins{5, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScreenTracker u = make(24, 80);
    u.process("\x1b[?1049h\x1b[5;20r");
    EXPECT_EQ(u.process(c.input), c.reported);
    EXPECT_EQ(u.terminal().region(), c.region);
  }
}

TEST(ScreenTracker, SizeRule) {
  auto defaulted = ScreenTracker::create(0, 0);
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->size(), (TerminalSize{24, 80}));
  const auto refused = ScreenTracker::create(513, 512);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal size 513x512 exceeds the maximum of 262144 cells");

  ScreenTracker t = make(24, 80);
  t.process("\x1b[5;24rabc");
  const Status bad = t.try_set_size(513, 512);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "terminal size 513x512 exceeds the maximum of 262144 cells");
  EXPECT_EQ(t.size(), (TerminalSize{24, 80}));  // nothing changed
  EXPECT_EQ(t.terminal().region(), (std::optional<Margins>{{5, 24}}));
  ASSERT_TRUE(t.try_set_size(512, 512));
  EXPECT_EQ(t.size(), (TerminalSize{512, 512}));
  EXPECT_EQ(t.terminal().region(), std::nullopt);  // a resize resets it
  ASSERT_TRUE(t.try_set_size(0, 0));
  EXPECT_EQ(t.size(), (TerminalSize{24, 80}));
}

// ---- Inputs that crashed, hung or overran other emulators ---------------

TEST(ScreenTracker, KnownTriggers) {
  {
    ScreenTracker t = make(24, 80);
    t.process("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mX");
    EXPECT_EQ(t.terminal().cell(0, 0).attrs, 0xff);
    EXPECT_TRUE(t.terminal().consistent());
  }
  {
    ScreenTracker t = make(24, 80);
    t.process("\x1b[b\x1b[65535b");  // REP before anything was printed
    EXPECT_EQ(t.contents(), "");
    EXPECT_EQ(t.cursor(), (CursorPosition{0, 0}));
    t.process("x\x1b[65535b");                        // the largest count is bounded work
    EXPECT_EQ(t.cursor(), (CursorPosition{23, 16}));  // 65536 = 819 rows of 80 + 16
    EXPECT_TRUE(t.terminal().consistent());
  }
  for (const char* prefix : {"", "\x1b[4h"}) {
    SCOPED_TRACE(prefix[0] ? "insert mode" : "replace mode");
    ScreenTracker t = make(3, 1);
    t.process(std::string(prefix) + "\xe4\xb8\xad\xe4\xb8\xad\x1b[b");
    EXPECT_EQ(screen_rows(t.terminal()), (std::vector<std::string>{"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"}));
    EXPECT_TRUE(t.terminal().consistent());
    // A wide character at the last column of a wider screen, too.
    ScreenTracker u = make(2, 3);
    u.process(std::string(prefix) + "ab\xe4\xb8\xad\x1b[1;3H\xe4\xb8\xad");
    EXPECT_TRUE(u.terminal().consistent());
  }
  {
    // Shrinking below a scroll region, then using it.
    ScreenTracker t = make(10, 10);
    t.process("\x1b[5;9r\x1b[9;1Habc\x1b[?6h\x1b[3;1H");
    ASSERT_TRUE(t.try_set_size(3, 10));
    EXPECT_TRUE(t.terminal().consistent());
    t.process(
        "\n\n\nxyz\x1bM\x1bM\x1bM\x1bM\x1b[L\x1b[M\x1b[5S\x1b[5T\x1b[99B\x1b[99A\x1b"
        "8\x1b[J");
    EXPECT_TRUE(t.terminal().consistent());
    EXPECT_LT(t.cursor().row, 3);
  }
  {
    ScreenTracker t = make(4, 65535);
    t.process("\x1b[4;65535Hwide\xe4\xb8\xad\r\nend");
    ASSERT_TRUE(t.try_set_size(65535, 4));
    EXPECT_EQ(t.size(), (TerminalSize{65535, 4}));
    t.process("\x1b[65535;1Hlast\x1b[2;65534r\n\x1bM");
    EXPECT_TRUE(t.terminal().consistent());
    ASSERT_TRUE(t.try_set_size(4, 65535));
    EXPECT_TRUE(t.terminal().consistent());
  }
  {
    ScreenTracker t = make(2, 10);
    t.process("\xe6\x7f\xf2\x68");
    EXPECT_EQ(t.contents(), "\xef\xbf\xbd\xef\xbf\xbdh");
    // An incomplete sequence is held across chunks.
    t.process("\xe4");
    t.process("\xb8");
    t.process("\xad");
    EXPECT_EQ(t.contents(), "\xef\xbf\xbd\xef\xbf\xbdh\xe4\xb8\xad");
  }
}

}  // namespace
}  // namespace vorsa
