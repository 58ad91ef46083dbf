// The text that tells whose a log is: what a terminal shows of an agent's
// output, and the turns of a log it is looked for in.
#include "agent_events/transcript_ownership.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

TEST(ShownText, KeepsOnlyWhatTheScreenShowsOfTheText) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string shown;
  };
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

TEST(LogTurnTexts, TheFirstAndLastUserTurnsLongEnoughToTellSessionsApart) {
  test::Sandbox sandbox;
  const std::string log = sandbox.path("log.jsonl");
  auto user = [](const std::string& text) { return cat(R"({"type":"user","message":{"content":")", text, "\"}}\n"); };
  std::string text = user("yes") + R"({"type":"assistant","message":{"content":"an answer long enough"}})"
                                   "\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    text += user(cat("prompt number ", i)) + user(cat("prompt number ", i));
    if (i < 8 || i >= 12) expected.push_back(cat("promptnumber", i));
  }
  std::string long_prompt;
  for (int i = 0; i < 30; ++i) long_prompt += "\xe2\x82\xac";  // 90 bytes, 3 to a character
  text += user(long_prompt);
  expected.erase(expected.begin() + 8);
  expected.push_back(long_prompt.substr(0, 63));  // cut at 64 bytes, back to a character's start
  test::write_file(log, text);
  SessionRecord session;
  session.engine = "claude";
  EXPECT_EQ(log_turn_texts(log, session), expected);
  session.engine = "shell";
  EXPECT_EQ(log_turn_texts(log, session), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorsa
