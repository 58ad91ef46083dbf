/*
 * Exercises the record of lines entered in a session, from normalising a line to reading the
 * record back from its file. A line is normalised, hashed under the record's key and kept with the
 * times it was entered; a turn is split into lines that are looked up the same way. A line that is
 * not found means no only while the record is complete, and unknown afterwards. The later tests
 * cover the stored form, its two versions and the texts it refuses.
 */
#include "lib/session/entered_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/fs/atomic_write.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// Runs of white space become one space and the ends are trimmed. A backslash goes only at the end
// of the line, along with the space before it: "first part \" gives "first part", while "a\b"
// stays whole.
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
  EXPECT_TRUE(lines.add("Write the parser", 1000));
  EXPECT_TRUE(lines.add("  and test   it", 2000));
  // add returns whether the record changed, and here it gains a time. size counts distinct lines,
  // so it stays at 2 below; the blank line that follows changes nothing and returns false.
  EXPECT_TRUE(lines.add("Write the parser ", 3000));  // the same line again: one more entry
  EXPECT_FALSE(lines.add("   ", 4000));
  EXPECT_EQ(lines.size(), 2u);
  // Blank lines in a turn are skipped, and one line that was not entered makes the whole turn no.
  // A turn with nothing but blank lines leaves nothing to look up, so the answer is unknown.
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
  // Once lines may be missing, not finding one proves nothing, so the no above becomes unknown. A
  // line that is found still gives yes.
  lines.mark_incomplete();
  EXPECT_EQ(lines.entered("then ship it"), Entered::unknown);
  EXPECT_EQ(lines.entered("and test it"), Entered::yes);
}

TEST(EnteredLines, KeepsTheEarliestLinesAndTurnsIncompleteAtTheBound) {
  EnteredLines lines = EnteredLines::create();
  for (size_t k = 0; k < kMaxEnteredLines; ++k) ASSERT_TRUE(lines.add("line " + std::to_string(k), k));
  EXPECT_TRUE(lines.complete());
  EXPECT_TRUE(lines.add("one too many", 1));  // the change: no longer complete
  EXPECT_FALSE(lines.complete());
  // The record is full and already incomplete, so nothing is left to change and add returns false.
  EXPECT_FALSE(lines.add("another", 1));
  EXPECT_EQ(lines.size(), kMaxEnteredLines);
  EXPECT_EQ(lines.entered("line 0"), Entered::yes);
  EXPECT_EQ(lines.entered("one too many"), Entered::unknown);
}

TEST(EnteredLines, RoundTripsThroughItsFile) {
  test::Sandbox sandbox;
  const std::string path = entered_lines_path(sandbox.state_dir());
  // A file that does not exist is no error: the result succeeds and holds an empty optional.
  auto none = read_entered_lines_file(path);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);

  EnteredLines lines = EnteredLines::create();
  lines.add("first", 1000);
  lines.add("second line", 2000);
  lines.add("first", 3000);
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
  EXPECT_EQ(*(*back)->entry_times("first"), (std::vector<uint64_t>{1000, 3000}));
  EXPECT_FALSE((*back)->complete());

  // Two records hash the same line under keys of their own.
  EnteredLines one = EnteredLines::create();
  EnteredLines two = EnteredLines::create();
  one.add("first", 1000);
  two.add("first", 1000);
  EXPECT_NE(one.to_json_value()["hashes"], two.to_json_value()["hashes"]);
}

TEST(EnteredLines, RefusesARecordThatDoesNotRead) {
  // The letter a is a lower-case hexadecimal digit, so this key is valid; the same length of
  // capital A is refused below. Hashes are joined in one string, 16 digits each, so 32 ones read
  // as two equal hashes and "0123" as less than one. Version 2 also needs one array of times for
  // each hash.
  const std::string key(32, 'a');
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"complete":true,"hashes":"","key":")" + key + R"(","times":[],"version":3})", "unsupported version 3"},
      {R"({"complete":true,"hashes":")" + std::string(16, '1') + R"(","key":")" + key + R"(","version":2})",
       "missing field `times`"},
      {R"({"complete":true,"hashes":")" + std::string(16, '1') + R"(","key":")" + key + R"(","times":[],"version":2})",
       "times are not one array for each hash"},
      {R"({"complete":true,"hashes":")" + std::string(16, '1') + R"(","key":")" + key +
           R"(","times":[[2,1]],"version":2})",
       "a line's times are not ascending"},
      {R"({"complete":true,"hashes":")" + std::string(16, '1') + R"(","key":")" + key +
           R"(","times":[[-1]],"version":2})",
       "a line's times are not an array of times"},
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
  // An unknown member is ignored, and version 1 reads without times. Sixteen digits make one hash,
  // hence a size of 1.
  auto read = EnteredLines::read_text(R"({"complete":false,"extra":1,"hashes":")" + std::string(16, 'f') +
                                      R"(","key":")" + key + R"(","version":1})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 1u);
}

// A record of version 1 kept no times: its lines count as entered at any
// time, and so does a line entered more often than its times are kept.
TEST(EnteredLines, ALineWhoseTimesAreNotKeptCountsAsEnteredAtAnyTime) {
  EnteredLines lines = EnteredLines::create();
  for (uint64_t k = 1; k <= kMaxLineTimes; ++k) ASSERT_TRUE(lines.add("yes", k));
  EXPECT_EQ(lines.entry_times("yes")->size(), kMaxLineTimes);
  // One entry past the limit drops all the line's times, not just the oldest. That is still a
  // change, so add returns true; the next entry finds nothing left to drop and returns false.
  EXPECT_TRUE(lines.add("yes", kMaxLineTimes + 1));
  EXPECT_TRUE(lines.entry_times("yes")->empty());
  EXPECT_FALSE(lines.add("yes", kMaxLineTimes + 2));
  // A null pointer means the line was never entered, and an empty list means it was entered but
  // its times are not kept. Callers must tell the two apart.
  EXPECT_EQ(lines.entry_times("no"), nullptr);

  // Turns the record into version 1 by removing the times and lowering the version number; the key
  // and hashes stay, so the line is still found.
  nlohmann::json v1 = lines.to_json_value();
  v1.erase("times");
  v1["version"] = 1;
  auto old = EnteredLines::read_text(v1.dump());
  ASSERT_TRUE(old) << old.error().to_string();
  ASSERT_NE(old->entry_times("yes"), nullptr);
  EXPECT_TRUE(old->entry_times("yes")->empty());
}

// The engine's name is matched exactly: a capital first letter is enough to miss.
TEST(EnteredLines, OnlyEnginesWithTranscriptsKeepOne) {
  EXPECT_TRUE(engine_keeps_entered_lines("claude"));
  EXPECT_TRUE(engine_keeps_entered_lines("codex"));
  EXPECT_TRUE(engine_keeps_entered_lines("grok"));
  EXPECT_FALSE(engine_keeps_entered_lines("shell"));
  EXPECT_FALSE(engine_keeps_entered_lines("Claude"));
}

}  // namespace
}  // namespace vorsa
