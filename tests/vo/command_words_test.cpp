#include "vo/command_words.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorsa {
namespace {

TEST(CommandWords, QuotedOnlyWhereAShellWouldSplitOrExpand) {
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
  auto bad = command_words_to_text({"echo", "\xff", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "command argument must be valid UTF-8");
}

TEST(CommandWords, ParsesByteSizes) {
  const std::pair<const char*, std::variant<uint64_t, const char*>> cases[] = {
      {"512", uint64_t{512}},
      {"0", uint64_t{0}},
      {"  10 MiB \t", uint64_t{10485760}},
      {"4g", uint64_t{4294967296}},
      {"4GiB", uint64_t{4294967296}},
      {"2kb", uint64_t{2048}},
      {"7B", uint64_t{7}},
      {"1t", uint64_t{1099511627776}},
      {"16777215T", uint64_t{16777215} << 40},
      {"", "empty byte size"},
      {"   ", "empty byte size"},
      {"1.5G", "unknown byte-size suffix .5g"},
      {"3 bytes", "unknown byte-size suffix bytes"},
      {"G", "cannot parse integer from empty string"},
      {"-1", "cannot parse integer from empty string"},
      {"+1", "cannot parse integer from empty string"},
      {"17179869184G", "byte size overflow"},
      {"16777216T", "byte size overflow"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_byte_size(text);
    if (auto* v = std::get_if<uint64_t>(&want)) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *v);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), std::get<const char*>(want));
    }
  }
}

TEST(CommandWords, ParsesEnvironmentOverrides) {
  auto m = parse_env({"A=1", "B=x=y", "A=2", "K="});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"K", ""}}));
  EXPECT_TRUE(parse_env({})->empty());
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
