// SGR: the pen that CSI ... m leaves.
#include "screen/sgr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "screen/terminal.hpp"

namespace vorsa {
namespace {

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

}  // namespace
}  // namespace vorsa
