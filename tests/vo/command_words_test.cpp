/*
 * Checks how command words become a line a shell could read back, how they convert to text, and
 * how KEY=VALUE entries turn into a map. The quoting checks compare exact strings, so no shell
 * runs. The conversions that can fail are checked for both their value and their exact error text.
 */
#include "vo/command_words.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorsa {
namespace {

TEST(CommandWords, QuotedOnlyWhereAShellWouldSplitOrExpand) {
  // An embedded single quote closes the quoted run, adds an escaped quote and opens a new run. The
  // empty word must become '' or it would vanish from the line.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a-b_c/d.e:f", "a-b_c/d.e:f"}, {"it's", "'it'\\''s'"},           {"two words", "'two words'"}, {"", "''"},
      {"$HOME", "'$HOME'"},           {"caf\xC3\xA9", "'caf\xC3\xA9'"},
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
  // Byte 0xff cannot occur in UTF-8, so the whole conversion fails although the words around it
  // are valid.
  auto bad = command_words_to_text({"echo", "\xff", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "command argument must be valid UTF-8");
}

TEST(CommandWords, ParsesEnvironmentOverrides) {
  // Each entry splits at its first '=', so B=x=y gives B the value x=y. The later A=2 replaces
  // A=1, and K= keeps K with an empty value.
  auto m = parse_env({"A=1", "B=x=y", "A=2", "K="});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"K", ""}}));
  EXPECT_TRUE(parse_env({})->empty());
  // The NUL entries pass explicit lengths because a plain literal would be cut at the NUL.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"=v"}, "invalid environment override"},
      {{"PATH"}, "environment override must be KEY=VALUE"},
      {{"OK=1", "PATH", "=v"}, "environment override must be KEY=VALUE"},  // first bad entry wins
      {{std::string("A\0B=1", 5)}, "invalid environment override"},
      {{std::string("A=1\0", 4)}, "invalid environment override"},
  };
  for (const auto& [entries, message] : bad) {
    auto r = parse_env(entries);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

}  // namespace
}  // namespace vorsa
