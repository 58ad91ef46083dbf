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
// The prompts of a log judged: the first ones name the session that began
// it, the last ones the session that resumed it, and both are bounded
// however long the conversation.
constexpr size_t kPromptsKept = 64;
// A line shorter than this (in shown text) is too common to be found in
// an output by chance alone ("yes" is in every output).
constexpr size_t kMinShownBytes = 8;

std::optional<uint64_t> birth_ms(const std::string& path) {
  const auto born = file_birth_time(path);
  if (!born) return std::nullopt;
  return file_time_ms(*born);
}

// Whether the normalised line shows in `shown`.
bool line_shown(const std::string& line, const std::string& shown) {
  const std::string text = shown_text(line);
  return text.size() >= kMinShownBytes && shown.find(text) != std::string::npos;
}

// Whether the writer's lifetime rules the log out by time alone: born after
// it ended, or (where no birth time is kept) last written before it began.
bool ruled_out_by_time(const LogWriter& w, const JudgedLog& log) {
  if (log.birth_ms) return w.ended_at_ms && *log.birth_ms > *w.ended_at_ms + kClockSlackMs;
  return log.mtime_ms + kClockSlackMs < w.created_at_ms;
}

// Whether the log may have been begun by the writer by time: born in its
// lifetime (where no birth time is kept, last written in it).
bool born_in_lifetime(const LogWriter& w, const JudgedLog& log) {
  if (ruled_out_by_time(w, log)) return false;
  return !log.birth_ms || *log.birth_ms + kClockSlackMs >= w.created_at_ms;
}

uint64_t minus_slack(uint64_t t) { return t > kEntrySlackMs ? t - kEntrySlackMs : 0; }

// How many of the ascending `times` lie in [from, to).
size_t count_in(const std::vector<uint64_t>& times, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), to) -
                             std::lower_bound(times.begin(), times.end(), from));
}

}  // namespace

LogWriter log_writer(const SessionRecord& session, std::optional<EnteredLines> entered, bool live) {
  if (entered) entered = with_command_lines(std::move(*entered), session);
  LogWriter w{session.id, session.selector(), session.created_at_ms, std::nullopt, std::move(entered), live};
  if (session.exit && session.exit->exited_at_ms != 0) w.ended_at_ms = session.exit->exited_at_ms;
  return w;
}

LogWriter log_writer(const SessionTrace& trace) {
  return {trace.id, trace.selector(), trace.created_at_ms, trace.ended_at_ms, trace.entered, false};
}

uint64_t JudgedLog::last_prompt_ms() const {
  uint64_t last = 0;
  for (const LoggedPrompt& p : prompts) last = std::max(last, p.at_ms.value_or(mtime_ms));
  return prompts.empty() ? mtime_ms : last;
}

JudgedLog judged_log(const std::string& path, uint64_t mtime_ms, std::string_view engine) {
  JudgedLog log{path, mtime_ms, birth_ms(path), {}};
  const EngineReader* reader = engine_reader(engine);
  if (!reader) return log;
  std::deque<LoggedPrompt> last;
  std::vector<std::string> prompts;
  for_each_log_record(path, std::numeric_limits<size_t>::max(), [&](const nlohmann::json& record) {
    prompts.clear();
    reader->prompts(record, prompts);
    if (prompts.empty()) return true;
    const std::optional<uint64_t> at = iso8601_ms(reader->timestamp(record));
    for (std::string& text : prompts) {
      LoggedPrompt prompt{std::move(text), at};
      if (log.prompts.size() < kPromptsKept) {
        log.prompts.push_back(std::move(prompt));
      } else {
        last.push_back(std::move(prompt));
        if (last.size() > kPromptsKept) last.pop_front();
      }
    }
    return true;
  });
  log.prompts.insert(log.prompts.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return log;
}

void PlaceLog::add(const JudgedLog& log) {
  for (const LoggedPrompt& p : log.prompts) {
    if (!p.at_ms) continue;
    for (std::string_view line : split_lines(p.text)) {
      std::string normalised = normalise_entered_line(line);
      if (!normalised.empty()) logged_[std::move(normalised)].push_back(*p.at_ms);
    }
  }
  sorted_ = false;
}

const PlaceLog::Entries& PlaceLog::entries_of(const std::string& line) {
  auto [it, fresh] = entries_.try_emplace(line);
  if (fresh) {
    for (const LogWriter* w : writers_) {
      const std::vector<uint64_t>* times = w->entered ? w->entered->entry_times(line) : nullptr;
      if (times == nullptr) continue;
      if (times->empty()) ++it->second.timeless;
      it->second.times.insert(it->second.times.end(), times->begin(), times->end());
    }
    std::sort(it->second.times.begin(), it->second.times.end());
  }
  return it->second;
}

PlaceLog::Account PlaceLog::account(const LogWriter& w, const std::string& line, std::optional<uint64_t> at_ms) {
  const std::vector<uint64_t>* times = w.entered ? w.entered->entry_times(line) : nullptr;
  if (times == nullptr) return Account::not_held;
  // A line of unknown times, or a prompt of unknown time: the entry may be
  // of any prompt.
  if (times->empty() || !at_ms) return Account::yes;
  if (!sorted_) {
    for (auto& [text, logged] : logged_) std::sort(logged.begin(), logged.end());
    sorted_ = true;
  }
  static const std::vector<uint64_t> kNone;
  const auto found = logged_.find(line);
  const std::vector<uint64_t>& logged = found == logged_.end() ? kNone : found->second;
  const Entries& all = entries_of(line);
  for (const uint64_t t : *times) {
    if (t > *at_ms + kEntrySlackMs) break;  // entered after the prompt was logged
    const uint64_t from = minus_slack(t);
    // The prompts of the line logged since the entry, before this one:
    // the entry makes the first of them, unless other entries can make
    // them all (those entered since, this one aside, and those entered
    // before that no prompt logged before took).
    const size_t between = count_in(logged, from, *at_ms);
    if (between == 0) return Account::yes;
    const size_t since = count_in(all.times, from, *at_ms) - (t < *at_ms ? 1 : 0);
    const size_t entered_before = count_in(all.times, 0, from);
    const size_t logged_before = count_in(logged, 0, from);
    const size_t spare = entered_before > logged_before ? entered_before - logged_before : 0;
    if (between <= since + spare + all.timeless) return Account::yes;
  }
  return Account::elsewhere;
}

Evidence evidence(const LogWriter& w, const JudgedLog& log, PlaceLog& place, const std::string* shown) {
  if (log.prompts.empty()) return Evidence::none;
  if (ruled_out_by_time(w, log)) return Evidence::no;
  std::span<const LoggedPrompt> prompts = log.prompts;
  if (!born_in_lifetime(w, log)) {
    // Born before it began: a log it resumed, written since, its newest
    // prompt its own.
    if (log.mtime_ms <= w.created_at_ms + kClockSlackMs) return Evidence::no;
    prompts = prompts.last(1);
  }
  const bool complete = w.entered && w.entered->complete();
  Evidence found = Evidence::yes;
  bool looked = false;
  for (const LoggedPrompt& p : prompts) {
    // Nothing is entered into a session after its end.
    if (w.ended_at_ms && p.at_ms && *p.at_ms > *w.ended_at_ms + kEntrySlackMs) return Evidence::no;
    for (std::string_view raw : split_lines(p.text)) {
      const std::string line = normalise_entered_line(raw);
      if (line.empty()) continue;
      looked = true;
      if (!w.entered) {
        found = Evidence::unknown;
        continue;
      }
      switch (place.account(w, line, p.at_ms)) {
        case PlaceLog::Account::yes:
          continue;
        case PlaceLog::Account::elsewhere:
          if (complete) return Evidence::no;
          found = Evidence::unknown;
          continue;
        case PlaceLog::Account::not_held:
          if (complete) return Evidence::no;
          if (!(shown && line_shown(line, *shown))) found = Evidence::unknown;
          continue;
      }
    }
  }
  return looked ? found : Evidence::unknown;
}

Ownership judge(const LogWriter& self, Evidence own, const JudgedLog& log, const std::vector<const LogWriter*>& rivals,
                PlaceLog& place, const ShownOutput& shown_of) {
  if (own == Evidence::no) return {Claim::not_own, {}};
  // Time alone, where no evidence is kept: a log with no prompt yet, or a
  // session that keeps no record.
  const bool by_time = own == Evidence::none || (own == Evidence::unknown && !self.entered);
  if (by_time && !born_in_lifetime(self, log)) return {Claim::not_own, {}};
  std::vector<const LogWriter*> others;
  for (const LogWriter* r : rivals) {
    Evidence e = evidence(*r, log, place);
    bool blocks = false;
    if (by_time) {
      // Time cannot tell apart the writers whose lifetime holds its birth.
      blocks = e == Evidence::yes || (e != Evidence::no && born_in_lifetime(*r, log));
    } else {
      // Only positive evidence: what a record may lack claims nothing, but
      // a prompt its output shows does.
      if (e == Evidence::unknown && r->live && shown_of) {
        if (const std::string* shown = shown_of(*r)) e = evidence(*r, log, place, shown);
      }
      blocks = e == Evidence::yes;
    }
    if (blocks) others.push_back(r);
  }
  if (others.empty() && (own == Evidence::yes || by_time)) return {Claim::own, {}};
  return {Claim::shared, std::move(others)};
}

}  // namespace vorsa
