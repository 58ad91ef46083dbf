#include "vo/command_words.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorsa {
namespace {

TEST(CommandWords, QuotedOnlyWhereAShellWouldSplitOrExpand) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a-b_c/d.e:f", "a-b_c/d.e:f"},
      {"it's", "'it'\\''s'"},
      {"two words", "'two words'"},
      {"", "''"},
      {"$HOME", "'$HOME'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(quote_words({word}), std::vector<std::string>{want}) << word;
  EXPECT_EQ(quoted_command_line(std::vector<std::string>{"claude", "--model", "x y"}), "claude --model 'x y'");
  EXPECT_EQ(quoted_command_line(std::vector<std::string>{}), "");
}

TEST(CommandWords, JsonWordsMustBeStrings) {
  auto line = quoted_command_line(nlohmann::json::array({"sh", "-c", "echo it's"}));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "sh -c 'echo it'\\''s'");
  EXPECT_FALSE(quoted_command_line(nlohmann::json::array({"sh", 1})));
  EXPECT_FALSE(quoted_command_line(nlohmann::json("sh")));
}

TEST(CommandWords, TextConversionStopsAtTheFirstInvalidWord) {
  auto ok = command_words_to_text({"htop", "-d", "5"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"htop", "-d", "5"}));
  auto bad = command_words_to_text({"echo", "\xff", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "command argument must be valid UTF-8");
}

}  // namespace
}  // namespace vorsa
