/*
 * Checks the pure choices behind starting a session, as tables of inputs and wanted results: the
 * size left for the content, the tag made from a word, and what a list of words launches. No
 * sandbox or process is needed, since the configuration is built in memory.
 */
#include "vo/start_choices.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

// No more rows than a session may have: 262144 cells.
TEST(StartChoices, AttachContentSizeKeepsARowForTheStatusBar) {
  // Zero rows count as 24 and zero columns as 80; one or two rows are kept whole. At 506 by 520,
  // the remaining 505 rows would need 262600 cells, so 262144 / 520 cuts them to 504.
  struct Case {
    uint16_t rows, cols, want_rows, want_cols;
  } cases[] = {{40, 120, 39, 120}, {0, 0, 23, 80},  {2, 5, 2, 5},         {1, 1, 1, 1},
               {3, 80, 2, 80},     {50, 0, 49, 80}, {506, 520, 504, 520}, {65535, 65535, 4, 65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(attach_content_size(c.rows, c.cols), std::make_pair(c.want_rows, c.want_cols)) << c.rows << "x" << c.cols;
  }
}

TEST(StartChoices, TagFromAWordIsItsLastComponentWithOtherCharactersReplaced) {
  // The two bytes of an accented letter give one dash; a last component of ".." makes the whole
  // word count.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/htop", "htop"}, {"my tool", "my-tool"}, {"caf\xc3\xa9", "caf-"}, {"", "cmd"},
      {"a/..", "a-.."},          {"dir/", "dir"},        {"x_y.z", "x_y.z"},      {"a+b", "a-b"},
  };
  for (const auto& [word, tag] : cases) EXPECT_EQ(tag_from_word(word), tag) << word;
}

TEST(StartChoices, QuickLaunchWordsNameAnEngineAShortcutOrACommand) {
  Config config;
  config.engines["codex"] = EngineConfig{{"codex"}, {}, {}, {}};
  config.engines["both"] = EngineConfig{{"both"}, {}, {}, {}};
  config.shortcuts["cz"] = ShortcutConfig{"codex", "work"};
  // Names another engine than its own key, so the resulting engine tells which table won.
  config.shortcuts["both"] = ShortcutConfig{"codex", std::nullopt};
  config.shortcuts["bare"] = ShortcutConfig{"codex", std::nullopt};
  using W = std::vector<std::string>;
  // One word after an engine or shortcut is the tag; with two, everything becomes a command.
  struct Case {
    W words;
    std::string tag;
    std::optional<std::string> engine, profile;
    W command;
  } cases[] = {
      {{}, "main", {}, {}, {}},
      {{"codex"}, "codex", "codex", {}, {}},
      {{"codex", "review"}, "review", "codex", {}, {}},
      {{"cz"}, "cz", "codex", "work", {}},
      {{"cz", "t"}, "t", "codex", "work", {}},
      {{"bare"}, "bare", "codex", {}, {}},
      {{"both"}, "both", "both", {}, {}},  // engines come first
      {{"htop"}, "htop", {}, {}, {"htop"}},
      {{"htop", "review"}, "htop", {}, {}, {"htop", "review"}},
      {{"codex", "review", "now"}, "codex", {}, {}, {"codex", "review", "now"}},
      {{"/usr/bin/my tool"}, "my-tool", {}, {}, {"/usr/bin/my tool"}},
  };
  for (const auto& c : cases) {
    const QuickLaunchChoice got = quick_launch_choice(config, c.words);
    // An empty list has no first word to index.
    const std::string shown = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(got.tag, c.tag) << shown;
    EXPECT_EQ(got.engine, c.engine) << shown;
    EXPECT_EQ(got.profile, c.profile) << shown;
    EXPECT_EQ(got.command, c.command) << shown;
  }
}

}  // namespace
}  // namespace vorsa
