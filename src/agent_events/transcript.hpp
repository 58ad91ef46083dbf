// `vo transcript`: a page of a session's native log as unified events,
// optionally followed while the agent writes, printed as JSON lines or as
// one human-readable line per event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_events/native_log_reader.hpp"
#include "agent_events/unified_event.hpp"
#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct TranscriptFilter {
  std::optional<uint64_t> last = {};            // only the last N that pass the rest
  std::optional<uint64_t> after = {};           // sequence > after
  std::optional<uint64_t> before = {};          // sequence < before
  std::optional<uint64_t> max_line_bytes = {};  // longer native lines become a truncation event
  std::optional<std::string> kind = {};         // exact kind
  bool follow = false;
};

// Kind, then after, then before, then the last N; order kept.
std::vector<UnifiedEvent> paginate(std::vector<UnifiedEvent> events, const TranscriptFilter& filter);

// The human-readable line of an event, without a final line feed (texts
// with line feeds of their own give several lines).
std::string render_human(const UnifiedEvent& event);

// Writes one event (its JSON text, or its human line) and a line feed, then
// flushes. A human line shows its control characters (visible_controls,
// lib/base/display.hpp): a log is outside input, and a line sent to a pipe
// or a file reaches a terminal later.
Status emit_event(std::FILE* out, const UnifiedEvent& event, bool json);

// The pages of one transcript: the first page from the whole file, then in
// follow mode what each later read adds above the last sequence written.
class TranscriptStream {
 public:
  static Result<TranscriptStream> open(const SessionRecord& session, std::string path, TranscriptFilter filter);

  Result<std::vector<UnifiedEvent>> first_page();
  Result<std::vector<UnifiedEvent>> next_page();

 private:
  TranscriptStream(const SessionRecord& session, NativeLogReader reader, TranscriptFilter filter)
      : session_(session), reader_(std::move(reader)), filter_(std::move(filter)) {}

  SessionRecord session_;
  NativeLogReader reader_;
  TranscriptFilter filter_;
  std::optional<uint64_t> threshold_;
};

// The session's log as bound now; none when it cannot be told.
using TranscriptRebind = std::function<std::optional<std::string>()>;

// Prints the page, then with `follow` every 200 ms what the log gained,
// until a read or a write fails: that error (a reader that went away gives
// EPIPE, which the `vo` entry takes as the quiet end of the transcript).
// While following, `rebind` (when given) is asked every second for the
// session's log: when the session's agent began a new conversation in a
// new log (claude's /clear), the new log is followed from its start.
Status run_transcript(const SessionRecord& session, const std::string& path, const TranscriptFilter& filter, bool json,
                      std::FILE* out = stdout, const TranscriptRebind& rebind = {});

}  // namespace vorsa
