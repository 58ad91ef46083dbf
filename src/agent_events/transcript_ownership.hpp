// Whose an agent's log is.
//
// The agents choose where they write, and every agent of one engine in one
// working directory writes to the same place, so a log found there may be
// the log of any session that ran such an agent there: one alive, one
// ended, or one removed since (its trace, session_trace.hpp). A log is a
// session's own only on evidence that none of the others wrote it:
//
// - Time: the file's creation time (statx birth time) lies within the
//   lifetimes of the sessions that can have created it. A log born before a
//   session was created is not that session's (a predecessor's agent, or
//   another session's, wrote it), and one born after a session's workload
//   ended is not that one's either. Where the file system keeps no creation
//   time, only a log last modified before a session began is ruled out.
// - Output: the agents print the prompts they are given, so the text of a
//   log's user turns shows in the output of the session whose agent took
//   them. A turn found in some sessions' outputs names those; the log is
//   theirs that showed every turn shown anywhere (a prompt given to a whole
//   team, then each agent's own, names one session), or, when no session
//   showed them all, every session that showed one. A session's output is
//   its worker's current history, so that a turn shown a moment ago counts
//   already; where a worker cannot be asked, what it persisted. An output
//   that cannot be read may have shown anything; a removed session's may
//   have shown what its trace's filter does not rule out. The log is the
//   session's own only when it is so whatever such outputs held, and not
//   its own only when it is not so whatever they held; in between, it may
//   be.
//
// When time leaves the session alone, the log is its own and no output is
// read. A log born before the session counts as one it resumed only when it
// was written after the session began and the session's output shows its
// newest turn. Otherwise output narrows what time left (or, where the two
// disagree, stands alone), and the log is the session's own only when that
// session is all that is left.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/session_trace.hpp"
#include "lib/session/session_record.hpp"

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
  std::optional<uint64_t> ended_at_ms;     // its workload's end, when known
  const SessionRecord* session = nullptr;  // one of the registry
  const SessionTrace* trace = nullptr;     // one removed

  static LogWriter of(const SessionRecord& session);
  static LogWriter of(const SessionTrace& trace);
};

struct Ownership {
  Claim claim = Claim::own;
  std::vector<const LogWriter*> others;  // whose else it may be, when shared
};

// Judges the logs that qualify for one session, reading each session's
// output at most once.
class OwnershipJudge {
 public:
  explicit OwnershipJudge(const SessionRecord& self) : self_session_(self), self_(LogWriter::of(self)) {}

  // `rivals`: the other sessions whose agents write where this session's
  // does and for which the log qualifies too.
  Ownership judge(const std::string& log_path, uint64_t mtime_ms, const std::vector<const LogWriter*>& rivals);

 private:
  // Whether the writer's output shows `turn`: maybe, where its output
  // cannot be read or only a trace's filter of it is left.
  enum class Seen { no, yes, maybe };
  Seen seen(const LogWriter& writer, const std::string& turn);
  const std::optional<std::string>& output(const SessionRecord& session);

  const SessionRecord& self_session_;
  const LogWriter self_;
  std::map<Uuid, std::optional<std::string>> outputs_;
  std::map<Uuid, std::optional<OutputFilter>> filters_;
};

// The user turns of a log that can tell sessions apart: each line of a
// turn as shown_text gives it (an agent may mark or frame each line it
// shows), cut to a bounded length; too short a line is left out, as are
// repeats. The first and the last few of a long log, in log order.
std::vector<std::string> log_turn_texts(const std::string& log_path, const SessionRecord& session);

}  // namespace vorsa
