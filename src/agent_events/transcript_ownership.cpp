#include "agent_events/transcript_ownership.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <span>

#include "agent_events/engine_readers.hpp"
#include "agent_events/log_records.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/shown_text.hpp"
#include "lib/session/session_trace.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// File times come from the kernel's coarse clock, which may lag the clock
// a session's creation was read from by a tick. No wider: the agent starts
// only after its session's record is written, while a predecessor's log
// may well be born a moment before its successor's record.
constexpr uint64_t kClockSlackMs = 20;
// The user turns of a log judged: the first ones name the session that
// began it, the last ones the session that resumed it, and both are
// bounded however long the conversation.
constexpr size_t kTurnsKept = 64;
// A line shorter than this (in shown text) is too common to be found in
// an output by chance alone ("yes" is in every output).
constexpr size_t kMinShownBytes = 8;

std::optional<uint64_t> birth_ms(const std::string& path) {
  const auto born = file_birth_time(path);
  if (!born) return std::nullopt;
  return file_time_ms(*born);
}

// Whether every line of `turn` that can be looked for shows in `shown`.
bool turn_shown(const std::string& turn, const std::string& shown) {
  bool any = false;
  for (std::string_view line : split_lines(turn)) {
    const std::string text = shown_text(line);
    if (text.empty()) continue;
    if (text.size() < kMinShownBytes || shown.find(text) == std::string::npos) return false;
    any = true;
  }
  return any;
}

// Whether the writer's lifetime rules the log out by time alone: born after
// it ended, or (where no birth time is kept) last written before it began.
bool ruled_out_by_time(const LogWriter& w, const JudgedLog& log) {
  if (log.birth_ms) return w.ended_at_ms && *log.birth_ms > *w.ended_at_ms + kClockSlackMs;
  return log.mtime_ms + kClockSlackMs < w.created_at_ms;
}

// Whether the writer's lifetime holds the log's birth (where no birth time
// is kept, only its last write counts).
bool born_in_lifetime(const LogWriter& w, const JudgedLog& log) {
  if (ruled_out_by_time(w, log)) return false;
  return !log.birth_ms || *log.birth_ms + kClockSlackMs >= w.created_at_ms;
}

}  // namespace

LogWriter log_writer(const SessionRecord& session, std::optional<EnteredLines> entered) {
  if (entered) entered = with_command_lines(std::move(*entered), session);
  LogWriter w{session.id, session.selector(), session.created_at_ms, std::nullopt, std::move(entered)};
  if (session.exit && session.exit->exited_at_ms != 0) w.ended_at_ms = session.exit->exited_at_ms;
  return w;
}

LogWriter log_writer(const SessionTrace& trace) {
  return {trace.id, trace.selector(), trace.created_at_ms, trace.ended_at_ms, trace.entered};
}

JudgedLog judged_log(const std::string& path, uint64_t mtime_ms, std::string_view engine) {
  JudgedLog log{path, mtime_ms, birth_ms(path), {}};
  const EngineReader* reader = engine_reader(engine);
  if (!reader) return log;
  std::deque<std::string> last;
  std::vector<std::string> prompts;
  for_each_log_record(path, std::numeric_limits<size_t>::max(), [&](const nlohmann::json& record) {
    prompts.clear();
    reader->prompts(record, prompts);
    for (std::string& prompt : prompts) {
      if (log.turns.size() < kTurnsKept) {
        log.turns.push_back(std::move(prompt));
      } else {
        last.push_back(std::move(prompt));
        if (last.size() > kTurnsKept) last.pop_front();
      }
    }
    return true;
  });
  log.turns.insert(log.turns.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return log;
}

Evidence evidence(const LogWriter& w, const JudgedLog& log, const std::string* shown) {
  if (log.turns.empty()) return Evidence::none;
  if (ruled_out_by_time(w, log)) return Evidence::no;
  std::span<const std::string> turns = log.turns;
  if (!born_in_lifetime(w, log)) {
    // Born before it began: a log it resumed, written since, its newest
    // turn its own.
    if (log.mtime_ms <= w.created_at_ms + kClockSlackMs) return Evidence::no;
    turns = turns.last(1);
  }
  Evidence found = Evidence::yes;
  for (const std::string& turn : turns) {
    const Entered e = w.entered ? w.entered->entered(turn) : Entered::unknown;
    if (e == Entered::no) return Evidence::no;
    if (e == Entered::unknown && !(shown && turn_shown(turn, *shown))) found = Evidence::unknown;
  }
  return found;
}

Ownership judge(const LogWriter& self, Evidence own, const JudgedLog& log,
                const std::vector<const LogWriter*>& rivals) {
  if (own == Evidence::no) return {Claim::not_own, {}};
  // Time alone, where no evidence is kept: a log with no turn yet, or a
  // session that keeps no record.
  const bool by_time = own == Evidence::none || (own == Evidence::unknown && !self.entered);
  if (by_time && !born_in_lifetime(self, log)) return {Claim::not_own, {}};
  std::vector<const LogWriter*> others;
  for (const LogWriter* r : rivals) {
    const Evidence e = evidence(*r, log);
    if (e == Evidence::no || (e == Evidence::none && !born_in_lifetime(*r, log))) continue;
    others.push_back(r);
  }
  if (others.empty() && (own == Evidence::yes || by_time)) return {Claim::own, {}};
  return {Claim::shared, std::move(others)};
}

}  // namespace vorsa
