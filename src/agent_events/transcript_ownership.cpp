#include "agent_events/transcript_ownership.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>

#include "agent_events/log_records.hpp"
#include "agent_events/translate.hpp"
#include "lib/base/utf8.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// File times come from the kernel's coarse clock, which may lag the clock
// a session's creation was read from by a tick. No wider: the agent starts
// only after its session's record is written, while a predecessor's log
// may well be born a moment before its successor's record.
constexpr uint64_t kClockSlackMs = 20;
// A turn shorter than this is too common a text to name a session by (a
// "yes" is in every output); a longer one is cut, since an agent's screen
// may show a long prompt only in part.
constexpr size_t kMinTurnBytes = 8;
constexpr size_t kMaxTurnBytes = 64;
// Turns taken from the start and from the end of a log: the first prompts
// name the session that began it, the last ones the session that resumed
// it, and both are bounded however long the conversation.
constexpr size_t kTurnsKept = 8;

// When a file was created, in milliseconds since the epoch; none where the
// file system does not keep it.
std::optional<uint64_t> birth_ms(const std::string& path) {
  const auto born = file_birth_time(path);
  if (!born) return std::nullopt;
  return file_time_ms(*born);
}

// Whether the agent of `session` can have created a log born at `birth`.
// The record is written before the worker, and so the agent, is started,
// and the workload's exit is recorded only once it has ended.
bool could_have_created(const SessionRecord& session, uint64_t birth) {
  if (birth + kClockSlackMs < session.created_at_ms) return false;
  if (session.exit && session.exit->exited_at_ms != 0 && birth > session.exit->exited_at_ms + kClockSlackMs) {
    return false;
  }
  return true;
}

// Where an escape sequence that starts at `i` (on ESC) ends: a control
// sequence at its final byte, a string (OSC, DCS, SOS, PM, APC) at BEL or
// the string terminator, any other at its final byte after intermediates.
size_t skip_escape(std::string_view s, size_t i) {
  ++i;
  if (i == s.size()) return i;
  const char kind = s[i++];
  if (kind == '[') {
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    return std::min(i + 1, s.size());
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  if (kind >= 0x20 && kind <= 0x2f) {
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    return std::min(i + 1, s.size());
  }
  return i;
}

bool hidden_code_point(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) ||      // C1 controls
         is_unicode_space(cp) ||            // white space, no-break included
         (cp >= 0x2500 && cp <= 0x259f) ||  // box drawing and block elements
         cp == 0x200b || cp == 0xfeff;      // zero width
}

// The members that are marked.
std::vector<const SessionRecord*> pick(const std::vector<const SessionRecord*>& members,
                                       const std::vector<bool>& marked) {
  std::vector<const SessionRecord*> out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (marked[i]) out.push_back(members[i]);
  }
  return out;
}

}  // namespace

std::string shown_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      i = skip_escape(bytes, i);
    } else if (c < 0x80) {
      if (c > 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
      ++i;
    } else {
      char32_t cp = 0;
      const size_t len = decode_utf8_prefix(bytes.substr(i), &cp);
      if (len == 0) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else {
        if (!hidden_code_point(cp)) out.append(bytes.substr(i, len));
        i += len;
      }
    }
  }
  return out;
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
      std::string text = shown_text(e.content);
      if (text.size() > kMaxTurnBytes) {
        size_t end = kMaxTurnBytes;
        while (end > 0 && is_utf8_continuation(text[end])) --end;
        text.resize(end);
      }
      if (text.size() < kMinTurnBytes || !seen.insert(text).second) continue;
      if (first.size() < kTurnsKept) {
        first.push_back(std::move(text));
      } else {
        last.push_back(std::move(text));
        if (last.size() > kTurnsKept) last.pop_front();
      }
    }
    return true;
  });
  first.insert(first.end(), std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  return first;
}

const std::string& OwnershipJudge::shown_output(const SessionRecord& session) {
  auto it = shown_.find(session.history_path);
  if (it != shown_.end()) return it->second;
  // The history as its worker last flushed it: a turn taken a moment ago
  // may not be there yet, and shows on a later call.
  auto tail = read_persisted_history_tail(session.history_path, std::nullopt);
  return shown_.emplace(session.history_path, tail ? shown_text(*tail) : std::string()).first->second;
}

Ownership OwnershipJudge::judge(const std::string& log_path, uint64_t mtime_ms,
                                const std::vector<const SessionRecord*>& rivals) {
  std::vector<const SessionRecord*> members{&self_};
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

  // By output. Time having ruled the session out, only its own output can
  // name it, whatever the rivals' show: its history is read first, and
  // theirs only when it shows a turn of the log.
  const std::vector<std::string> turns = log_turn_texts(log_path, self_);
  if (!by_time[0] && std::none_of(turns.begin(), turns.end(), [&](const std::string& turn) {
        return shown_output(self_).find(turn) != std::string::npos;
      })) {
    return {Claim::not_own, {}};
  }

  // Each turn found marks the sessions that showed it.
  std::vector<bool> showed_all(members.size(), true);
  std::vector<bool> showed_any(members.size(), false);
  bool any_found = false;
  for (const std::string& turn : turns) {
    std::vector<bool> found(members.size());
    for (size_t i = 0; i < members.size(); ++i) found[i] = shown_output(*members[i]).find(turn) != std::string::npos;
    if (std::find(found.begin(), found.end(), true) == found.end()) continue;
    any_found = true;
    for (size_t i = 0; i < members.size(); ++i) {
      showed_all[i] = showed_all[i] && found[i];
      showed_any[i] = showed_any[i] || found[i];
    }
  }

  std::vector<bool> owners = by_time;
  if (any_found) {
    const bool one_showed_all = std::find(showed_all.begin(), showed_all.end(), true) != showed_all.end();
    const std::vector<bool>& showed = one_showed_all ? showed_all : showed_any;
    std::vector<bool> both(members.size());
    for (size_t i = 0; i < members.size(); ++i) both[i] = showed[i] && by_time[i];
    owners = std::find(both.begin(), both.end(), true) != both.end() ? both : showed;
  }

  if (!owners[0]) return {Claim::not_own, {}};
  owners[0] = false;
  Ownership verdict{Claim::shared, pick(members, owners)};
  if (verdict.others.empty()) verdict.claim = Claim::own;
  return verdict;
}

}  // namespace vorsa
