// The judge of whose a log is: what was entered into each writer, and
// when, against the prompts of the logs at one place.
#include "agent_events/transcript_ownership.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/base/shown_text.hpp"

namespace vorsa {
namespace {

// A writer as a case states it: which lines were entered when.
struct WriterCase {
  // The cases fill these fields by position, so a field added anywhere but at the end would shift
  // their values. Read a tail of true, false, true, "> ..." as: record kept, incomplete, still
  // live, output showing the prompt.
  std::string name = {};
  uint64_t created_at_ms = 0;
  std::optional<uint64_t> ended_at_ms = {};
  std::vector<std::pair<std::string, uint64_t>> entered = {};  // empty with `record` false: no record
  bool record = true;
  bool complete = true;
  bool live = true;
  std::string shown = {};  // what its output shows, as written
  bool timeless = false;   // a record of the version that kept no times
};

// A log as a case states it: its prompts and when each was logged.
struct LogCase {
  uint64_t born_ms = 0;
  std::vector<std::pair<std::string, uint64_t>> prompts = {};
};

LogWriter writer_of(const WriterCase& w, size_t index) {
  LogWriter out;
  // The index supplies the twelfth digit of the last group, so it must stay below 10 for the id to
  // parse.
  out.id = *Uuid::parse(cat("00000000-0000-4000-8000-00000000000", index));
  out.selector = w.name;
  out.created_at_ms = w.created_at_ms;
  out.ended_at_ms = w.ended_at_ms;
  out.live = w.live;
  // Leaves entered unset, which is not the same as an empty record: an empty one says that nothing
  // was entered, an unset one leaves only time to judge by.
  if (!w.record) return out;
  EnteredLines lines = EnteredLines::create();
  for (const auto& [line, at] : w.entered) lines.add(line, at);
  if (!w.complete) lines.mark_incomplete();
  // Makes the older form from the present one by dropping the times and setting the version to 1,
  // then reads it back, so the case goes through the same reading as a stored record.
  if (w.timeless) {
    nlohmann::json v = lines.to_json_value();
    v.erase("times");
    v["version"] = 1;
    lines = EnteredLines::read_text(v.dump()).value();
  }
  out.entered = std::move(lines);
  return out;
}

// The modification time is the latest of the birth and the prompts: born at 150 with a prompt at
// 200 gives 200, and with no prompt 150.
JudgedLog judged(const LogCase& log, size_t index) {
  JudgedLog out{cat("/logs/", index, ".jsonl"), 0, log.born_ms, {}};
  out.mtime_ms = log.born_ms;
  for (const auto& [text, at] : log.prompts) {
    out.prompts.push_back({text, at});
    out.mtime_ms = std::max(out.mtime_ms, at);
  }
  return out;
}

// The first writer asks about the first log; every log is at the place.
struct OwnershipCase {
  std::string name;
  std::vector<WriterCase> writers;
  std::vector<LogCase> logs;
  Claim claim;
  std::vector<std::string> others = {};  // with whom it is shared
};

TEST(TranscriptOwnership, JudgesALogOnWhatWasEnteredIntoEachWriterAndWhen) {
  const std::string prompt = "fix the parser so that it accepts nested lists";
  const std::string other = "write the documentation of the lexer";
  // Times decide between repeats. With "lint it" entered once at 100 and logged at 200 and 5000,
  // the one entry accounts for the log at 200, leaving the other not its own; a second entry at
  // 4500 accounts for 5000 as well. A rival counts only if it could have written the prompt: one
  // that ended at 3000 has no claim to a prompt logged at 5000. Shared with nobody named is the
  // answer when its own incomplete record and its output settle nothing.
  const std::vector<OwnershipCase> cases{
      {"entered into it alone", {{"self", 0, {}, {{prompt, 100}}}}, {{150, {{prompt, 200}}}}, Claim::own},
      {"its complete record lacks the prompt",
       {{"self", 0, {}, {{other, 100}}}},
       {{150, {{prompt, 200}}}},
       Claim::not_own},
      {"a rival's record holds it too",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{prompt, 120}}}},
       {{150, {{prompt, 200}}}},
       Claim::shared,
       {"rival"}},
      {"a rival's incomplete record claims nothing",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{other, 100}}, true, false}},
       {{150, {{prompt, 200}}}},
       Claim::own},
      {"a rival's incomplete record, its output showing the prompt",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{other, 100}}, true, false, true, "> " + prompt}},
       {{150, {{prompt, 200}}}},
       Claim::shared,
       {"rival"}},
      {"a stopped or crashed rival's output is not asked",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{other, 100}}, true, false, false, "> " + prompt}},
       {{150, {{prompt, 200}}}},
       Claim::own},
      {"its incomplete record lacks the prompt, its output shows it",
       {{"self", 0, {}, {{other, 100}}, true, false, true, "> " + prompt}},
       {{150, {{prompt, 200}}}},
       Claim::own},
      {"its incomplete record lacks the prompt, its output does not show it",
       {{"self", 0, {}, {{other, 100}}, true, false}},
       {{150, {{prompt, 200}}}},
       Claim::shared},
      {"entered once, logged again later by an agent run by hand",
       {{"self", 0, {}, {{"lint it", 100}}}},
       {{4000, {{"lint it", 5000}}}, {150, {{"lint it", 200}}}},
       Claim::not_own},
      {"entered once, its own log the second of two",
       {{"self", 0, {}, {{"lint it", 100}}}},
       {{150, {{"lint it", 200}}}, {4000, {{"lint it", 5000}}}},
       Claim::own},
      {"entered twice, logged twice",
       {{"self", 0, {}, {{"lint it", 100}, {"lint it", 4500}}}},
       {{4000, {{"lint it", 5000}}}, {150, {{"lint it", 200}}}},
       Claim::own},
      {"two sessions given one prompt at once, the other's log first",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{prompt, 110}}}},
       {{150, {{prompt, 300}}}, {150, {{prompt, 200}}}},
       Claim::shared,
       {"rival"}},
      {"a rival of the version that kept no times",
       {{"self", 0, {}, {{prompt, 100}}}, {"rival", 0, {}, {{prompt, 0}}, true, true, true, "", true}},
       {{150, {{prompt, 200}}}},
       Claim::shared,
       {"rival"}},
      {"a rival that ended before the prompt was logged",
       {{"self", 0, {}, {{prompt, 4500}}}, {"rival", 0, 3000, {{prompt, 100}}}},
       {{2000, {{prompt, 5000}}}},
       Claim::own},
      {"no prompt yet, born in its lifetime alone", {{"self", 0, {}, {}}}, {{150, {}}}, Claim::own},
      {"no prompt yet, born in a rival's lifetime too",
       {{"self", 0, {}, {}}, {"rival", 100, {}, {}}},
       {{150, {}}},
       Claim::shared,
       {"rival"}},
      {"no prompt yet, born before it began", {{"self", 200, {}, {}}}, {{150, {}}}, Claim::not_own},
      {"no record: time alone", {{"self", 0, {}, {}, false}}, {{150, {{prompt, 200}}}}, Claim::own},
  };
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogWriter> writers;
    // All writers are built before pointers to them are taken below; growing the vector later
    // would leave those pointers dangling.
    for (size_t i = 0; i < c.writers.size(); ++i) writers.push_back(writer_of(c.writers[i], i));
    std::vector<const LogWriter*> all;
    std::vector<const LogWriter*> rivals;
    std::map<Uuid, std::string> shown;
    for (size_t i = 0; i < writers.size(); ++i) {
      all.push_back(&writers[i]);
      if (i > 0) rivals.push_back(&writers[i]);
      shown[writers[i].id] = shown_text(c.writers[i].shown);
    }
    std::vector<JudgedLog> logs;
    for (size_t i = 0; i < c.logs.size(); ++i) logs.push_back(judged(c.logs[i], i));
    // Given the writers and the logs of the place before any question is asked, since an entry may
    // be accounted for by a log other than the one judged.
    PlaceLog place(all);
    for (const JudgedLog& log : logs) place.add(log);
    // Hands out pointers into shown, which outlives the judging. at() is enough because the loop
    // above stored an entry for each writer, if only an empty one.
    const ShownOutput shown_of = [&](const LogWriter& w) -> const std::string* { return &shown.at(w.id); };

    // The record is asked first; the output shown is consulted only when the record leaves the
    // matter unknown. judge then weighs this evidence against the rivals, which exclude the asking
    // writer.
    Evidence own = evidence(writers[0], logs[0], place);
    if (own == Evidence::unknown) own = evidence(writers[0], logs[0], place, &shown.at(writers[0].id));
    const Ownership owner = judge(writers[0], own, logs[0], rivals, place, shown_of);
    EXPECT_EQ(owner.claim, c.claim);
    std::vector<std::string> others;
    for (const LogWriter* w : owner.others) others.push_back(w->selector);
    EXPECT_EQ(others, c.others);
  }
}

}  // namespace
}  // namespace vorsa
