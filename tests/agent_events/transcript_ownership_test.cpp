// The text that tells whose a log is: the turns of a log, looked for in
// what a terminal shows of an agent's output.
#include "agent_events/transcript_ownership.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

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
  // Each line of a turn on its own: an agent may mark each line it shows.
  text += user("first line of a paste\\nok\\n  second line of a paste");
  expected.erase(expected.begin() + 8, expected.begin() + 11);
  expected.push_back(long_prompt.substr(0, 63));  // cut at 64 bytes, back to a character's start
  expected.push_back("firstlineofapaste");
  expected.push_back("secondlineofapaste");
  test::write_file(log, text);
  SessionRecord session;
  session.engine = "claude";
  EXPECT_EQ(log_turn_texts(log, session), expected);
  session.engine = "shell";
  EXPECT_EQ(log_turn_texts(log, session), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorsa
