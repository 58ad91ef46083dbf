// Whose an agent's log is.
//
// The agents choose where they write, and every agent of one engine whose
// working directory maps to one place writes there (log_engines.hpp), so a
// log found there may be the log of any session that ran such an agent
// there: one alive, one ended, or one removed since (its trace,
// session_trace.hpp), or of an agent the project never ran. Each session
// that keeps one has a record of the lines entered into it
// (entered_lines.hpp); the prompt given on its command line counts as
// entered too. A log is judged on that evidence, turn by turn:
//
// - A writer's evidence for a log: yes when every user turn of the log was
//   entered into it, no when one provably never was (its record is
//   complete and lacks a line), unknown otherwise, and none when the log
//   has no user turn yet. A log born before the writer began is one it may
//   have resumed: only its newest turn counts, and only once it was written
//   since the writer began. One born after the writer ended is not its.
//   A session's output may turn its own unknown into yes (a prompt typed
//   with keys the record cannot follow still shows); never a no.
// - The log is the session's own when its evidence is yes and every other
//   writer's is no: a writer the project does not know entered nothing
//   anywhere the project saw, so it loses. It is not its own when its
//   evidence is no, whatever the log's time.
// - Time alone decides only where there is no evidence at all: a log with
//   no turn yet, or a session that keeps no record; then the log is its own
//   when it is the only writer of whose lifetime the log's birth can be.
// - In between, the log may be the session's or another's: it is shared,
//   with the writers whose evidence is not no.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/session_record.hpp"
#include "lib/session/session_trace.hpp"

namespace vorsa {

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
};

// A writer of `session` with its record (`entered`, none when it keeps
// none); the lines of its command line are added as entered.
LogWriter log_writer(const SessionRecord& session, std::optional<EnteredLines> entered);
LogWriter log_writer(const SessionTrace& trace);

// A log as the judge sees it.
struct JudgedLog {
  std::string path;
  uint64_t mtime_ms = 0;
  std::optional<uint64_t> birth_ms;  // none where the file system keeps no creation time
  // Its prompts (engine_readers.hpp: the user texts someone entered), in
  // log order (bounded: the first and the last).
  std::vector<std::string> turns;
};

// The log at `path` (modified at `mtime_ms`) read for judging, with the
// dialect of `engine`.
JudgedLog judged_log(const std::string& path, uint64_t mtime_ms, std::string_view engine);

enum class Evidence { none, yes, no, unknown };

// The writer's evidence for the log, as above. `shown`, when given, is
// what its output shows now (shown_text): a turn line found there counts
// as entered where the record does not know it.
Evidence evidence(const LogWriter& writer, const JudgedLog& log, const std::string* shown = nullptr);

struct Ownership {
  Claim claim = Claim::own;
  std::vector<const LogWriter*> others;  // whose else it may be, when shared
};

// Judges `log` for `self` against the other writers at its place, `self`'s
// evidence given (evidence above).
Ownership judge(const LogWriter& self, Evidence own, const JudgedLog& log, const std::vector<const LogWriter*>& rivals);

}  // namespace vorsa
