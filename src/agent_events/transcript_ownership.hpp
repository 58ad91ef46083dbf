// Whose an agent's log is.
//
// The agents choose where they write, and every agent of one engine whose
// working directory maps to one place writes there (log_engines.hpp), so a
// log found there may be the log of any session that ran such an agent
// there: one alive, one ended, or one removed since (its trace,
// session_trace.hpp), or of an agent the project never ran. Each session
// that keeps one has a record of the lines entered into it and when
// (entered_lines.hpp); the prompt given on its command line counts as
// entered at its creation. Only a log's prompts count (the records the
// agent writes itself are evidence neither way). A log is judged on that
// evidence, prompt by prompt:
//
// - A line entered once accounts for one logged prompt: the first one
//   logged after it at the place, or a later one where as many other
//   entries of the line (of any writer) can account for those logged in
//   between. So an agent given the same prompt later, elsewhere, does not
//   make its log the session's.
// - A writer's evidence for a log: yes when every prompt of the log was
//   entered into it (accounted for as above), no when one provably was not
//   (its record is complete and the line lacks an entry that can account
//   for it, or the writer had ended before the prompt was logged), unknown
//   otherwise, and none when the log has no prompt yet. A log born before
//   the writer began is one it may have resumed: only its newest prompt
//   counts, and only once it was written since the writer began. One born
//   after the writer ended is not its. A writer's output may turn its
//   unknown into yes (a prompt typed with keys the record cannot follow
//   still shows); never a no.
// - The log is the session's own when its evidence is yes and no other
//   writer has positive evidence for it: its record accounts for every
//   prompt, or, where that record is incomplete, its output shows what the
//   record lacks. A record that is merely incomplete is no claim, and a
//   writer the project does not know entered nothing anywhere the project
//   saw, so it loses. The log is not the session's when its evidence is no,
//   whatever the log's time.
// - Time alone decides only where there is no evidence at all: a log with
//   no prompt yet, or a session that keeps no record; then the log is its
//   own when it is the only writer of whose lifetime the log's birth can
//   be. The locator takes such a log only when no log at the place is the
//   session's own on evidence.
// - In between, the log may be the session's or another's: it is shared,
//   with the writers that have positive evidence (or, by time, whose
//   lifetime holds its birth).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/session_record.hpp"
#include "lib/session/session_trace.hpp"

namespace vorsa {

// An entry and the prompt it makes are timed by two programs (the worker
// when the line ends, the agent when it logs it): a prompt logged up to
// this long before an entry may still be of it, and one logged up to this
// long after a session ended may still have been entered into it.
inline constexpr uint64_t kEntrySlackMs = 1000;

enum class Claim {
  own,      // nothing but this session can be its writer
  shared,   // this session's agent or another's
  not_own,  // not this session's
};

// A session whose agent may have written a log: one of the registry, or
// one removed, known by its trace.
struct LogWriter {
  Uuid id;
  std::string selector;
  uint64_t created_at_ms = 0;
  std::optional<uint64_t> ended_at_ms;  // its workload's end, when known
  // What was entered into it: its record with the lines of its command
  // added; none when it keeps no record (a version that kept none).
  std::optional<EnteredLines> entered;
  // Its worker answered: its output can be asked for.
  bool live = false;
};

// A writer of `session` with its record (`entered`, none when it keeps
// none); the lines of its command line are added as entered.
LogWriter log_writer(const SessionRecord& session, std::optional<EnteredLines> entered, bool live = false);
LogWriter log_writer(const SessionTrace& trace);

// A prompt of a log: its text and when the agent logged it (none when its
// record names no time).
struct LoggedPrompt {
  std::string text;
  std::optional<uint64_t> at_ms;
};

// A log as the judge sees it.
struct JudgedLog {
  std::string path;
  uint64_t mtime_ms = 0;
  std::optional<uint64_t> birth_ms;  // none where the file system keeps no creation time
  // Its prompts (engine_readers.hpp: the user texts someone entered), in
  // log order (bounded: the first and the last).
  std::vector<LoggedPrompt> prompts;

  // When its last prompt was logged (its last write where none names a time).
  uint64_t last_prompt_ms() const;
};

// The log at `path` (modified at `mtime_ms`) read for judging, with the
// dialect of `engine`.
JudgedLog judged_log(const std::string& path, uint64_t mtime_ms, std::string_view engine);

// What is known at one place: every prompt line logged there (of the logs
// read) and when, and every entry of a line into a writer there. A line's
// entry is matched against these to tell which logged prompt it accounts
// for.
class PlaceLog {
 public:
  // `writers` must outlive this; so must each log added.
  explicit PlaceLog(std::vector<const LogWriter*> writers) : writers_(std::move(writers)) {}
  void add(const JudgedLog& log);

  // Whether an entry of the normalised `line` into `w` can account for the
  // prompt logged at `at_ms`: yes, no line entered (held false), or entries
  // that all account for other prompts.
  enum class Account { yes, not_held, elsewhere };
  Account account(const LogWriter& w, const std::string& line, std::optional<uint64_t> at_ms);

 private:
  struct Entries {
    std::vector<uint64_t> times;  // of every writer, ascending
    size_t timeless = 0;          // entries of no known time: they fit anywhere
  };
  const Entries& entries_of(const std::string& line);

  std::vector<const LogWriter*> writers_;
  std::unordered_map<std::string, std::vector<uint64_t>> logged_;  // sorted on first use
  std::unordered_map<std::string, Entries> entries_;
  bool sorted_ = true;
};

enum class Evidence { none, yes, no, unknown };

// The writer's evidence for the log, as above. `shown`, when given, is
// what its output shows now (shown_text): a prompt line found there counts
// as entered where the record does not hold it.
Evidence evidence(const LogWriter& writer, const JudgedLog& log, PlaceLog& place, const std::string* shown = nullptr);

struct Ownership {
  Claim claim = Claim::own;
  std::vector<const LogWriter*> others;  // whose else it may be, when shared
};

// What a writer's output shows now (shown_text); null when it cannot be
// asked. Called only for live writers whose record lacks a prompt.
using ShownOutput = std::function<const std::string*(const LogWriter&)>;

// Judges `log` for `self` against the other writers at its place, `self`'s
// evidence given (evidence above).
Ownership judge(const LogWriter& self, Evidence own, const JudgedLog& log, const std::vector<const LogWriter*>& rivals,
                PlaceLog& place, const ShownOutput& shown_of);

}  // namespace vorsa
