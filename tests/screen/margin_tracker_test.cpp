#include "screen/margin_tracker.hpp"

#include <gtest/gtest.h>

#include <string>

#include "screen/screen_tracker.hpp"

namespace vorsa {
namespace {

using M = std::optional<Margins>;

TEST(MarginTracker, SequenceSplitAcrossChunks) {
  MarginTracker t(24);
  EXPECT_EQ(t.scan("\x1b[5;2"), MarginScan{});
  EXPECT_EQ(t.margins(), M{});
  EXPECT_EQ(t.scan("0r"), MarginScan{});
  EXPECT_EQ(t.margins(), (M{{5, 20}}));
  // Split right after ESC too.
  EXPECT_EQ(t.scan("x\x1b"), MarginScan{});
  EXPECT_EQ(t.scan("[r"), (MarginScan{true, false}));
  EXPECT_EQ(t.margins(), M{});
}

TEST(MarginTracker, SequencesOnTwentyFourRows) {
  struct Case {
    const char* bytes;
    MarginScan report;
    M margins;
  };
  const std::string digits33(33, '1');
  const Case cases[] = {
      {"\x1b[r", {true, false}, M{}},
      {"\x1b[1;24r", {true, false}, M{}},
      {"\x1b"
       "c",
       {true, false},
       M{}},
      {"\x1b[2;24r", {}, M{{2, 24}}},
      {"\x1b[;10r", {}, M{{1, 10}}},
      {"\x1b[5;r", {}, M{{5, 24}}},
      {"\x1b[5r", {}, M{{5, 24}}},
      {"\x1b[?5r", {}, M{}},
      {"\x1b[>5;10r", {}, M{}},
      {"\x1b[5;10 r", {}, M{}},
      {"\x1b[0;10r", {}, M{}},
      {"\x1b[10;5r", {}, M{}},
      {"\x1b[5;5r", {}, M{}},
      {"\x1b[5;99r", {}, M{}},
      {"\x1b[5;10;12r", {}, M{}},
      {"\x1b[65536;10r", {}, M{}},
      {"\x1b[2J", {false, true}, M{}},
      {"\x1b[?J", {false, true}, M{}},
      {"\x1b[2K", {}, M{}},
      {"\x1b[5;\x07\xc3\xa9:10r", {}, M{{5, 10}}},  // controls, ':' and high bytes ignored
      // ESC inside a sequence starts a new one, as a terminal has it; CAN
      // and SUB end it.
      {"\x1b[5;1\x1b"
       "0r",
       {},
       M{}},
      {"\x1b[5;10\x1b[3;9r", {}, M{{3, 9}}},
      {"\x1b\x1b[5;10r", {}, M{{5, 10}}},
      {"\x1b\r[5;10r", {}, M{{5, 10}}},
      {"\x1b[5;10\x18r", {}, M{}},
      {"\x1b\x1a[5;10r", {}, M{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    MarginTracker t(24);
    EXPECT_EQ(t.scan(c.bytes), c.report);
    EXPECT_EQ(t.margins(), c.margins);
  }
  for (size_t split = 0; split <= 34; split += 17) {
    // 32 parameter bytes fit; a 33rd abandons the sequence, leaving the rest
    // as plain text. Where the chunk is cut does not matter.
    SCOPED_TRACE(split);
    const std::string fits = "\x1b[" + std::string(28, '0') + "5;10r";
    const std::string overlong = "\x1b[" + std::string(29, '0') + "5;10r";
    MarginTracker a(24);
    a.scan(fits.substr(0, split));
    a.scan(fits.substr(std::min(split, fits.size())));
    EXPECT_EQ(a.margins(), (M{{5, 10}}));
    MarginTracker b(24);
    b.scan(overlong.substr(0, split));
    b.scan(overlong.substr(std::min(split, overlong.size())));
    EXPECT_EQ(b.margins(), M{});
    EXPECT_EQ(b.scan("\x1b[3;4r"), MarginScan{});  // back in step afterwards
    EXPECT_EQ(b.margins(), (M{{3, 4}}));
  }
  {
    // 33 parameter bytes abandon the sequence; the 'r' is then plain text.
    MarginTracker t(24);
    EXPECT_EQ(t.scan("\x1b[" + digits33.substr(0, 30) + ";5r"), MarginScan{});
    EXPECT_EQ(t.margins(), M{});
    EXPECT_EQ(t.scan("\x1b[2;3r"), MarginScan{});
    EXPECT_EQ(t.margins(), (M{{2, 3}}));
  }
}

TEST(MarginTracker, ResetsInvalidSequenceKeepsMargins) {
  MarginTracker t(24);
  t.scan("\x1b[3;12r");
  t.scan("\x1b[0;10r\x1b[?1049h\x1b[2K");
  EXPECT_EQ(t.margins(), (M{{3, 12}}));
  EXPECT_EQ(t.scan("\x1b[5;6r\x1b[1;24r"), (MarginScan{true, false}));
  EXPECT_EQ(t.margins(), M{});
}

TEST(MarginTracker, SetRows) {
  struct Case {
    uint16_t rows;
    const char* set;
    uint16_t new_rows;
    M margins;
  };
  const Case cases[] = {
      {24, "\x1b[5;24r", 40, M{{5, 40}}},  // anchored to the bottom row
      {24, "\x1b[5;20r", 10, M{{5, 10}}},
      {24, "\x1b[5;20r", 40, M{{5, 20}}},
      {24, "\x1b[12;20r", 10, M{}},
      {24, "\x1b[1;20r", 20, M{}},
      {24, "\x1b[10;20r", 10, M{}},  // one row left: stored, reported as none
      {24, "", 10, M{}},
      {0, "", 0, M{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " " << testing::PrintToString(std::string(c.set)) << " -> "
                                    << c.new_rows);
    MarginTracker t(c.rows);
    t.scan(c.set);
    t.set_rows(c.new_rows);
    EXPECT_EQ(t.margins(), c.margins);
    EXPECT_EQ(t.rows(), std::max<uint16_t>(c.new_rows, 1));
  }
  // The single-row region stays stored: growing back anchors it again.
  MarginTracker t(24);
  t.scan("\x1b[10;20r");
  t.set_rows(10);
  t.set_rows(30);
  EXPECT_EQ(t.margins(), (M{{10, 30}}));
}

TEST(ValidateSize, Rule) {
  EXPECT_EQ(validate_size(0, 0).value(), (TerminalSize{24, 80}));
  EXPECT_EQ(validate_size(512, 512).value(), (TerminalSize{512, 512}));
  EXPECT_EQ(validate_size(4, 65535).value(), (TerminalSize{4, 65535}));
  const auto refused = validate_size(513, 512);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "terminal size 513x512 exceeds the maximum of 262144 cells");
  // The message carries the defaulted numbers.
  EXPECT_EQ(validate_size(0, 65535).error().to_string(), "terminal size 24x65535 exceeds the maximum of 262144 cells");
}

}  // namespace
}  // namespace vorsa
