// `vo watch`: a live stream of session lifecycle and agent-state events,
// derived only from the session records (never from a worker). The records
// are listed every 750 ms and compared with what the previous poll saw: a
// session appeared ("session.created"), disappeared ("session.deleted"),
// ended ("session.exited", after "session.oom" when the memory limit killed
// it) or its agent changed state ("agent.state"). Nothing is written while
// nothing changes, and the sessions that exist when the stream starts are
// taken in silently.
//
// Each event is one compact JSON line (UnifiedEvent), flushed at once.
// Events are numbered from 0 across the stream (`sequence`); each carries
// the number of the poll that found it (metadata "generation", from 1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_events/unified_event.hpp"
#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa::watch {

inline constexpr uint64_t kPollIntervalMs = 750;
// A state the agent reported counts for this long; after it, output decides.
inline constexpr uint64_t kReportedStateFreshMs = 8000;
// Output this recent means the agent is working.
inline constexpr uint64_t kActivityWindowMs = 3000;

// What the stream remembers of one session between polls.
struct KnownSession {
  SessionRecord record;
  std::string_view status;  // the agent status last derived
  // Its end has been reported, or it had already ended when the stream
  // started: the end events are never written (again).
  bool terminal_reported = false;
};

// Agent sessions only unless `include_shell`; and only the workspace given
// (compared as paths), when one is.
bool matches_filter(const SessionRecord& record, bool include_shell, const std::optional<std::string>& workspace);

// "session_id", "workspace", "tag", "generation".
nlohmann::json common_metadata(const SessionRecord& record, uint64_t generation);

// The agent status of the record at `now` and where it came from
// ("reported" or "heuristic").
std::pair<std::string_view, std::string_view> derive_status(const SessionRecord& record, uint64_t now);

using Clock = std::function<uint64_t()>;

// The end events and the state change of a known session at this poll, in
// order. Updates the known status and end flag; not the stored record.
std::vector<UnifiedEvent> transition_events(KnownSession& known, const SessionRecord& record, uint64_t now,
                                            uint64_t generation, uint64_t& sequence, bool suppress_state,
                                            const Clock& clock);

// The stream's state: the known sessions and both counters. `clock` is the
// wall clock in milliseconds (injectable for tests).
class WatchStream {
 public:
  using Sink = std::function<Status(const UnifiedEvent&)>;

  WatchStream(Paths paths, bool include_shell, std::optional<std::string> workspace, Clock clock);

  // Takes in the sessions that exist now, writing nothing.
  Status start();
  // One poll: lists the records and writes every change through `sink`;
  // a failure of either ends the poll with that error.
  Status poll(const Sink& sink);

  const std::map<Uuid, KnownSession>& known() const { return known_; }

 private:
  Result<std::vector<SessionRecord>> matching_records() const;

  Paths paths_;
  bool include_shell_;
  std::optional<std::string> workspace_;
  Clock clock_;
  std::map<Uuid, KnownSession> known_;
  uint64_t sequence_ = 0;
  uint64_t generation_ = 0;
};

// Writes the event's JSON text and a line feed, then flushes.
Status emit(std::FILE* out, const UnifiedEvent& event);

// Runs the stream on standard output; returns only when listing the records
// or writing an event fails.
Error run(const Paths& paths, bool include_shell, const std::optional<std::string>& workspace);

}  // namespace vorsa::watch
