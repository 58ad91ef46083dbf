// Whose an agent's log is.
//
// The agents choose where they write, and every agent of one engine in one
// working directory writes to the same place, so a log found there may be
// any of their sessions'. A log is a session's own only on evidence:
//
// - Time: the file's creation time (statx birth time) lies within the
//   lifetimes of the sessions that can have created it. A log born before a
//   session was created is not that session's (a predecessor's agent, or
//   another session's, wrote it), and one born after a session's workload
//   ended is not that one's either. Where the file system keeps no creation
//   time, only a log last modified before a session began is ruled out.
// - Output: the agents print the prompts they are given, so the text of a
//   log's user turns shows in the output history of the session whose agent
//   took them. A turn found in some sessions' histories names those; the
//   log is theirs that showed every turn shown anywhere (a prompt given to
//   a whole team, then each agent's own, names one session), or, when no
//   session showed them all, every session that showed one.
//
// When time leaves the session alone, the log is its own and no history is
// read. Otherwise output narrows what time left (or, where the two
// disagree, stands alone: a session that resumed an older conversation
// shows its new turns), and the log is the session's own only when that
// session is all that is left.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/session/session_record.hpp"

namespace vorsa {

enum class Claim {
  own,      // nothing but this session can be its writer
  shared,   // this session's agent or another's
  not_own,  // not this session's
};

struct Ownership {
  Claim claim = Claim::own;
  std::vector<const SessionRecord*> others;  // whose else it may be, when shared
};

// Judges the logs that qualify for one session, reading each session's
// output history at most once.
class OwnershipJudge {
 public:
  explicit OwnershipJudge(const SessionRecord& self) : self_(self) {}

  // `rivals`: the other sessions whose agents write where this session's
  // does and for which the log qualifies too.
  Ownership judge(const std::string& log_path, uint64_t mtime_ms, const std::vector<const SessionRecord*>& rivals);

 private:
  // The session's output as shown_text gives it; empty when its history
  // cannot be read.
  const std::string& shown_output(const SessionRecord& session);

  const SessionRecord& self_;
  std::map<std::string, std::string> shown_;  // by history path
};

// Terminal output reduced to the characters it shows: escape sequences,
// control characters, white space and box-drawing characters dropped, so
// that a prompt wrapped, indented, framed or coloured by an agent's screen
// still matches its text. Bytes that are not UTF-8 are kept as they are.
std::string shown_text(std::string_view bytes);

// The user turns of a log that can tell sessions apart, each as shown_text
// gives it, cut to a bounded length; too short a turn is left out, as are
// repeats. The first and the last few of a long log.
std::vector<std::string> log_turn_texts(const std::string& log_path, const SessionRecord& session);

}  // namespace vorsa
