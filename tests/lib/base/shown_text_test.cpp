// What a terminal shows of the text it is given.
#include "lib/base/shown_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsa {
namespace {

TEST(ShownText, KeepsOnlyWhatTheScreenShowsOfTheText) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string shown;
  };
  // Spaces, line breaks and the frame's vertical bar vanish along with the escape sequences, so a
  // prompt gives the same text however it was wrapped. Some literals are split because a hex
  // escape takes in the hex digits that follow: without the split, the letter b would become part
  // of the number before it.
  const std::vector<Case> cases{
      {"colours and cursor moves", "\x1b[1;32mhello\x1b[0m \x1b[2;5Hworld", "helloworld"},
      {"titles ended by BEL or ST", "\x1b]0;title\aab\x1b]2;t\x1b\\cd", "abcd"},
      {"character sets and keypad modes", "\x1b(Bx\x1b=y\x1b>", "xy"},
      {"a prompt wrapped in a frame", "\xe2\x94\x82 > a long\r\n\xe2\x94\x82   prompt \xe2\x94\x82", ">alongprompt"},
      {"no-break space and C1 controls",
       "a\xc2\xa0"
       "b\xc2\x9b"
       "c",
       "abc"},
      {"other characters", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9\xe2\x80\x94ok"},
      {"bytes that are not UTF-8",
       "a\xff"
       "b",
       "a\xff"
       "b"},
      {"an escape cut off at the end", "ab\x1b[12", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.bytes), c.shown) << c.name;
}

}  // namespace
}  // namespace vorsa
