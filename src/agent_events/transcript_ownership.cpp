#include "agent_events/transcript_ownership.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>

#include "agent_events/log_records.hpp"
#include "agent_events/translate.hpp"
#include "api/read/session_capture.hpp"
#include "lib/base/ascii.hpp"
#include "lib/base/shown_text.hpp"
#include "lib/base/utf8.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// File times come from the kernel's coarse clock, which may lag the clock
// a session's creation was read from by a tick. No wider: the agent starts
// only after its session's record is written, while a predecessor's log
// may well be born a moment before its successor's record.
constexpr uint64_t kClockSlackMs = 20;
// A line shorter than this is too common a text to name a session by (a
// "yes" is in every output); a longer one is cut, since an agent's screen
// may show a long prompt only in part.
constexpr size_t kMinTurnBytes = 8;
constexpr size_t kMaxTurnBytes = 64;
// Turn lines taken from the start and from the end of a log: the first
// prompts name the session that began it, the last ones the session that
// resumed it, and both are bounded however long the conversation.
constexpr size_t kTurnsKept = 8;

// When a file was created, in milliseconds since the epoch; none where the
// file system does not keep it.
std::optional<uint64_t> birth_ms(const std::string& path) {
  const auto born = file_birth_time(path);
  if (!born) return std::nullopt;
  return file_time_ms(*born);
}

// Whether the agent of `writer` can have created a log born at `birth`.
// The record is written before the worker, and so the agent, is started,
// and the workload's exit is recorded only once it has ended.
bool could_have_created(const LogWriter& writer, uint64_t birth) {
  if (birth + kClockSlackMs < writer.created_at_ms) return false;
  return !writer.ended_at_ms || birth <= *writer.ended_at_ms + kClockSlackMs;
}

// The members that are marked.
std::vector<const LogWriter*> pick(const std::vector<const LogWriter*>& members, const std::vector<bool>& marked) {
  std::vector<const LogWriter*> out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (marked[i]) out.push_back(members[i]);
  }
  return out;
}

// The shown text of one line of a turn, cut to kMaxTurnBytes on a
// character boundary.
std::string turn_line_text(std::string_view line) {
  std::string text = shown_text(line);
  if (text.size() > kMaxTurnBytes) {
    size_t end = kMaxTurnBytes;
    while (end > 0 && is_utf8_continuation(text[end])) --end;
    text.resize(end);
  }
  return text;
}

}  // namespace

LogWriter LogWriter::of(const SessionRecord& session) {
  LogWriter w{session.id, session.selector(), session.created_at_ms, std::nullopt, &session, nullptr};
  if (session.exit && session.exit->exited_at_ms != 0) w.ended_at_ms = session.exit->exited_at_ms;
  return w;
}

LogWriter LogWriter::of(const SessionTrace& trace) {
  return {trace.id, trace.selector(), trace.created_at_ms, trace.ended_at_ms, nullptr, &trace};
}

std::vector<std::string> log_turn_texts(const std::string& log_path, const SessionRecord& session) {
  const auto native = native_engine(session.engine);
  if (!native) return {};
  std::vector<std::string> first;
  std::deque<std::string> last;
  std::set<std::string> seen;
  for_each_log_record(log_path, std::numeric_limits<size_t>::max(), [&](const nlohmann::json& record) {
    for (const UnifiedEvent& e : translate(*native, session.engine, record).events) {
      if (e.kind != "message" || e.role != "user") continue;
      for (std::string_view line : split_lines(e.content)) {
        std::string text = turn_line_text(line);
        if (text.size() < kMinTurnBytes || !seen.insert(text).second) continue;
        if (first.size() < kTurnsKept) {
          first.push_back(std::move(text));
        } else {
          last.push_back(std::move(text));
          if (last.size() > kTurnsKept) last.pop_front();
        }
      }
    }
    return true;
  });
  first.insert(first.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return first;
}

const std::optional<std::string>& OwnershipJudge::output(const SessionRecord& session) {
  auto it = outputs_.find(session.id);
  if (it != outputs_.end()) return it->second;
  // What its worker holds now: a turn its agent showed a moment ago is
  // there already, where the flushed history may not hold it yet. A worker
  // that cannot be asked while it lives may be holding anything.
  std::optional<std::string> shown;
  if (auto live = capture_live_history(session)) {
    shown = shown_text(*live);
  } else if (!(phase_is_live(session.phase) && session.worker_alive())) {
    auto tail = read_persisted_history_tail(session.history_path, std::nullopt);
    if (tail) {
      shown = shown_text(*tail);
    } else if (error_is_not_found(tail.error())) {
      shown = std::string();  // it never wrote any
    }
  }
  return outputs_.emplace(session.id, std::move(shown)).first->second;
}

OwnershipJudge::Seen OwnershipJudge::seen(const LogWriter& writer, const std::string& turn) {
  if (writer.session) {
    const std::optional<std::string>& shown = output(*writer.session);
    if (!shown) return Seen::maybe;
    return shown->find(turn) != std::string::npos ? Seen::yes : Seen::no;
  }
  auto it = filters_.find(writer.id);
  if (it == filters_.end()) it = filters_.emplace(writer.id, OutputFilter::decode(writer.trace->output)).first;
  return !it->second || it->second->may_have_shown(turn) ? Seen::maybe : Seen::no;
}

Ownership OwnershipJudge::judge(const std::string& log_path, uint64_t mtime_ms,
                                const std::vector<const LogWriter*>& rivals) {
  std::vector<const LogWriter*> members{&self_};
  members.insert(members.end(), rivals.begin(), rivals.end());

  // By time. Without a creation time, a log last modified before a session
  // began was not written by it.
  const std::optional<uint64_t> birth = birth_ms(log_path);
  std::vector<bool> by_time(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    by_time[i] =
        birth ? could_have_created(*members[i], *birth) : members[i]->created_at_ms <= mtime_ms + kClockSlackMs;
  }
  if (by_time[0] && std::count(by_time.begin(), by_time.end(), true) == 1) return {};

  // By output: what each session showed of each turn, where known.
  const std::vector<std::string> turns = log_turn_texts(log_path, self_session_);
  std::vector<std::vector<Seen>> seen_turns(turns.size());
  for (size_t t = 0; t < turns.size(); ++t) {
    for (const LogWriter* m : members) seen_turns[t].push_back(seen(*m, turns[t]));
  }

  // The log's possible writers, an output not known taken as showing every
  // turn for this session and none for the others (`hopeful`), or the
  // other way round.
  auto owners_by_output = [&](bool hopeful) {
    auto showed = [&](size_t t, size_t i) {
      const Seen s = seen_turns[t][i];
      return s == Seen::yes || (s == Seen::maybe && (i == 0) == hopeful);
    };
    std::vector<bool> none(members.size(), false);
    // A log born before the session is one it resumed only when it was
    // written since the session began and the session's output shows its
    // newest turn: a prompt that a predecessor's agent took and this one's
    // took again shows too, in a log last written before.
    if (!by_time[0] &&
        (mtime_ms <= self_.created_at_ms + kClockSlackMs || turns.empty() || !showed(turns.size() - 1, 0))) {
      return none;
    }
    // Each turn found marks the sessions that showed it.
    std::vector<bool> showed_all(members.size(), true);
    std::vector<bool> showed_any(members.size(), false);
    bool any_found = false;
    for (size_t t = 0; t < turns.size(); ++t) {
      std::vector<bool> found(members.size());
      for (size_t i = 0; i < members.size(); ++i) found[i] = showed(t, i);
      if (std::find(found.begin(), found.end(), true) == found.end()) continue;
      any_found = true;
      for (size_t i = 0; i < members.size(); ++i) {
        showed_all[i] = showed_all[i] && found[i];
        showed_any[i] = showed_any[i] || found[i];
      }
    }
    if (!any_found) return by_time;
    const bool one_showed_all = std::find(showed_all.begin(), showed_all.end(), true) != showed_all.end();
    const std::vector<bool>& showed_it = one_showed_all ? showed_all : showed_any;
    std::vector<bool> both(members.size());
    for (size_t i = 0; i < members.size(); ++i) both[i] = showed_it[i] && by_time[i];
    return std::find(both.begin(), both.end(), true) != both.end() ? both : showed_it;
  };

  // The session's own only when it is so whatever the outputs not known
  // hold; not its own only when it is not so whatever they hold.
  const std::vector<bool> doubting = owners_by_output(false);
  if (doubting[0] && std::count(doubting.begin(), doubting.end(), true) == 1) return {};
  const std::vector<bool> hoping = owners_by_output(true);
  if (!hoping[0]) return {Claim::not_own, {}};
  std::vector<bool> others(members.size());
  for (size_t i = 1; i < members.size(); ++i) others[i] = doubting[i] || hoping[i];
  return {Claim::shared, pick(members, others)};
}

}  // namespace vorsa
