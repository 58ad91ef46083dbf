#include "lib/session/entered_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/fs/atomic_write.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

TEST(EnteredLines, NormalisesWhiteSpaceAndAContinuationBackslash) {
  struct Case {
    std::string line;
    std::string normalised;
  } cases[] = {
      {"fix the bug", "fix the bug"},
      {"  fix \t the   bug \r", "fix the bug"},
      {"first part \\", "first part"},
      {"a\\b", "a\\b"},
      {" \t ", ""},
      {"\\", ""},
      {"caf\xc3\xa9 \xc2\xa0x", "caf\xc3\xa9 \xc2\xa0x"},  // only ASCII white space counts
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_entered_line(c.line), c.normalised) << c.line;
}

TEST(EnteredLines, TellsWhetherEveryLineOfATurnWasEntered) {
  EnteredLines lines = EnteredLines::create();
  EXPECT_TRUE(lines.add("Write the parser"));
  EXPECT_TRUE(lines.add("  and test   it"));
  EXPECT_FALSE(lines.add("Write the parser "));  // the same line again
  EXPECT_FALSE(lines.add("   "));
  EXPECT_EQ(lines.size(), 2u);
  struct Case {
    std::string turn;
    Entered answer;
  } cases[] = {
      {"Write the parser", Entered::yes},
      {"Write the parser\n\n  and test it  \n", Entered::yes},
      {"Write the parser\nand test it\nthen ship it", Entered::no},
      {"Write  the\tparser", Entered::yes},
      {"write the parser", Entered::no},  // letter case counts
      {"Write the", Entered::no},         // a whole line, never a prefix
      {"\n \n", Entered::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(lines.entered(c.turn), c.answer) << c.turn;
  lines.mark_incomplete();
  EXPECT_EQ(lines.entered("then ship it"), Entered::unknown);
  EXPECT_EQ(lines.entered("and test it"), Entered::yes);
}

TEST(EnteredLines, KeepsTheEarliestLinesAndTurnsIncompleteAtTheBound) {
  EnteredLines lines = EnteredLines::create();
  for (size_t k = 0; k < kMaxEnteredLines; ++k) ASSERT_TRUE(lines.add("line " + std::to_string(k)));
  EXPECT_TRUE(lines.complete());
  EXPECT_TRUE(lines.add("one too many"));  // the change: no longer complete
  EXPECT_FALSE(lines.complete());
  EXPECT_FALSE(lines.add("another"));
  EXPECT_EQ(lines.size(), kMaxEnteredLines);
  EXPECT_EQ(lines.entered("line 0"), Entered::yes);
  EXPECT_EQ(lines.entered("one too many"), Entered::unknown);
}

TEST(EnteredLines, RoundTripsThroughItsFile) {
  test::Sandbox sandbox;
  const std::string path = entered_lines_path(sandbox.state_dir());
  auto none = read_entered_lines_file(path);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);

  EnteredLines lines = EnteredLines::create();
  lines.add("first");
  lines.add("second line");
  lines.mark_incomplete();
  ASSERT_TRUE(atomic_write_json_value(path, lines.to_json_value()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_entered_lines_file(path);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, lines);
  EXPECT_EQ((*back)->entered("second   line"), Entered::yes);
  EXPECT_FALSE((*back)->complete());

  // Two records hash the same line under keys of their own.
  EnteredLines one = EnteredLines::create();
  EnteredLines two = EnteredLines::create();
  one.add("first");
  two.add("first");
  EXPECT_NE(one.to_json_value()["hashes"], two.to_json_value()["hashes"]);
}

TEST(EnteredLines, RefusesARecordThatDoesNotRead) {
  const std::string key(32, 'a');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"complete":true,"hashes":"","key":")" + key + R"(","version":2})", "unsupported version 2"},
      {R"({"complete":true,"hashes":"","key":"abc","version":1})", "key is not 32 hexadecimal digits"},
      {R"({"complete":true,"hashes":"","key":")" + std::string(32, 'A') + R"(","version":1})",
       "key is not 32 hexadecimal digits"},
      {R"({"complete":true,"hashes":"0123","key":")" + key + R"(","version":1})",
       "hashes are not 16 hexadecimal digits each"},
      {R"({"complete":true,"hashes":")" + std::string(32, '1') + R"(","key":")" + key + R"(","version":1})",
       "a hash is repeated"},
      {R"({"hashes":"","key":")" + key + R"(","version":1})", "missing field `complete`"},
      {R"({"complete":true,"complete":true,"hashes":"","key":")" + key + R"(","version":1})",
       "duplicate field `complete`"},
  };
  for (const auto& c : cases) {
    auto read = EnteredLines::read_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << read.error().to_string();
    EXPECT_EQ(read.error().kind(), ErrorKind::decode);
  }
  auto read = EnteredLines::read_text(R"({"complete":false,"extra":1,"hashes":")" + std::string(16, 'f') +
                                      R"(","key":")" + key + R"(","version":1})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 1u);
}

TEST(EnteredLines, OnlyEnginesWithTranscriptsKeepOne) {
  EXPECT_TRUE(engine_keeps_entered_lines("claude"));
  EXPECT_TRUE(engine_keeps_entered_lines("codex"));
  EXPECT_TRUE(engine_keeps_entered_lines("grok"));
  EXPECT_FALSE(engine_keeps_entered_lines("shell"));
  EXPECT_FALSE(engine_keeps_entered_lines("Claude"));
}

}  // namespace
}  // namespace vorsa
