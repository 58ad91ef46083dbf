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
      {"\x1b[4:3mA", fg(Color::none(), underline_attrs(Underline::curly))},
      {"\x1b[4m\x1b[4:0mA", none},
      {"\x1b[58;5;3;1mA", Style{Color::none(), Color::none(), attr_bold, Color::indexed(3)}},
      {"\x1b[38;5mA", none},  // truncated: ignored
      {"\x1b[3;5;7;8;9;21mA", fg(Color::none(), attr_italic | attr_blink | attr_reverse | attr_conceal | attr_strike |
                                                    underline_attrs(Underline::double_line))},
      {"\x1b[3;5;7;8;9;21m\x1b[23;25;27;28;29;24mA", none},
      // More than 16 parameters (a known crash elsewhere): all of 1..9 apply.
      {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mA",
       fg(Color::none(), attr_bold | attr_faint | attr_italic | attr_underline | attr_blink | attr_reverse |
                             attr_conceal | attr_strike)},
      // Far more parameters than are kept: the tail is dropped, nothing breaks.
      {"\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;31mA",
       fg(Color::none(), attr_bold)},
      {"\x1b[99999999999999999999;1mA", fg(Color::none(), attr_bold)},
      // Underline styles: ECMA-48's double (21) and the 4:n forms.
      {"\x1b[4:1mA", fg(Color::none(), attr_underline)},
      {"\x1b[4:2mA", fg(Color::none(), underline_attrs(Underline::double_line))},
      {"\x1b[4:4mA", fg(Color::none(), underline_attrs(Underline::dotted))},
      {"\x1b[4:5mA", fg(Color::none(), underline_attrs(Underline::dashed))},
      {"\x1b[4:9mA", fg(Color::none(), attr_underline)},  // unknown style: single
      {"\x1b[4:3m\x1b[4mA", fg(Color::none(), attr_underline)},
      {"\x1b[4:3m\x1b[24mA", none},
      {"\x1b[21m\x1b[4:0mA", none},
      {"\x1b[1;4:3;7mA", fg(Color::none(), attr_bold | attr_reverse | underline_attrs(Underline::curly))},
      // Underline colour in every form, and its reset.
      {"\x1b[58:5:200mA", Style{Color::none(), Color::none(), 0, Color::indexed(200)}},
      {"\x1b[58;2;1;2;3mA", Style{Color::none(), Color::none(), 0, Color::true_color(1, 2, 3)}},
      {"\x1b[58:2::4:5:6mA", Style{Color::none(), Color::none(), 0, Color::true_color(4, 5, 6)}},
      {"\x1b[58:2:7:8:9mA", Style{Color::none(), Color::none(), 0, Color::true_color(7, 8, 9)}},
      {"\x1b[58;5;9m\x1b[59mA", none},
      {"\x1b[58;5;9m\x1b[0mA", none},
      {"\x1b[4:3;58:2::255:0:0;31mA",
       Style{Color::indexed(1), Color::none(), underline_attrs(Underline::curly), Color::true_color(255, 0, 0)}},
      // Overline.
      {"\x1b[53mA", fg(Color::none(), attr_overline)},
      {"\x1b[53;1m\x1b[55mA", fg(Color::none(), attr_bold)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    Terminal t(2, 10);
    t.feed(c.input);
    EXPECT_EQ(t.cell(0, 0).ch, 'A');
    EXPECT_EQ(t.style(0, 0), c.style);
    // Written back as one SGR, the style reads back the same.
    std::string written;
    append_sgr(written, c.style);
    Terminal u(2, 10);
    u.feed("\x1b[1;3;31;44;4:5;53;58;5;1m" + written + "A");
    EXPECT_EQ(u.style(0, 0), c.style) << testing::PrintToString(written);
  }
}

// The forms a style is written in: ECMA-48's codes where there is one, and
// the underline colour in the ':' form, which a terminal that does not know
// it skips whole.
TEST(Terminal, WrittenStyles) {
  struct Case {
    Style style;
    const char* written;
  };
  const Case cases[] = {
      {Style{}, "\x1b[0m"},
      {Style{Color::indexed(1), Color::indexed(12), attr_bold | attr_underline}, "\x1b[0;1;4;31;104m"},
      {Style{Color::indexed(100), Color::true_color(1, 2, 3), 0}, "\x1b[0;38;5;100;48;2;1;2;3m"},
      {Style{Color::none(), Color::none(), underline_attrs(Underline::double_line)}, "\x1b[0;21m"},
      {Style{Color::none(), Color::none(), underline_attrs(Underline::curly) | attr_italic}, "\x1b[0;3;4:3m"},
      {Style{Color::none(), Color::none(), underline_attrs(Underline::dotted)}, "\x1b[0;4:4m"},
      {Style{Color::none(), Color::none(), underline_attrs(Underline::dashed) | attr_overline}, "\x1b[0;4:5;53m"},
      {Style{Color::none(), Color::none(), attr_underline, Color::indexed(3)}, "\x1b[0;4;58:5:3m"},
      {Style{Color::none(), Color::none(), 0, Color::true_color(10, 20, 30)}, "\x1b[0;58:2::10:20:30m"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_sgr(out, c.style);
    EXPECT_EQ(out, c.written);
  }
}

}  // namespace
}  // namespace vorsa
