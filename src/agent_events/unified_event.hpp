// The one event record of both event streams: `vo watch` (session lifecycle
// and agent state) and `vo transcript` (an agent's own conversation log).
//
// JSON form: one compact object, keys in exactly this order, absent parts
// left out (never written as null):
//
//   kind             always             "status", "error", "message", "tool_call",
//                                        "tool_result", "usage"
//   engine           always
//   sequence         always             position in its stream, from 0
//   timestamp        always             ISO-8601 UTC text, or ""
//   role             when present
//   content          when not empty
//   tool_name        when present
//   tool_input       when present       JSON input carried as its compact text
//   tool_output      when present
//   error            when present
//   usage_delta      when not empty     token counts of a "usage" event
//   continuation_id  when present       reserved
//   raw              always             the source: a watch change or the native record
//   metadata         always             session identity and per-event extras
//
// A present optional text that is empty is written as "". `usage_delta`,
// `metadata` and every object inside `raw` are generic JSON values, whose
// keys come out in ascending byte order; only the top level keeps the order
// above. Consumers (scripts, the companion application) rely on all of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/json.hpp"  // an event holds generic values

namespace vorsa {

struct UnifiedEvent {
  std::string kind;
  std::string engine;
  uint64_t sequence = 0;
  std::string timestamp;
  std::optional<std::string> role;
  std::string content;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_input;
  std::optional<std::string> tool_output;
  std::optional<std::string> error;
  nlohmann::json usage_delta = nlohmann::json::object();
  std::optional<std::string> continuation_id;
  nlohmann::json raw = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();

  bool operator==(const UnifiedEvent&) const = default;
};

// The compact JSON text of the event, without a line feed.
std::string to_json_text(const UnifiedEvent& event);
// An event read back from its JSON form (the strict reader; unknown keys
// refused).
Result<UnifiedEvent> decode_unified_event(const json::Value& value);

// Writes `line` and a line feed in one write, then flushes, so that a
// reader sees each event as soon as it is made. The failure is the plain
// system error (a reader that went away gives EPIPE: SIGPIPE is ignored).
Status write_line(std::FILE* out, std::string line);

// "YYYY-MM-DDTHH:MM:SS+00:00" for milliseconds since the Unix epoch; the
// milliseconds below a second are dropped, and a year past 9999 keeps all
// its digits.
std::string iso8601_utc(uint64_t ms);
// The time an ISO 8601 text of the agents' logs names, in milliseconds
// since the epoch ("2026-01-02T03:04:05.678Z", any fraction, "Z" or an
// offset "+hh:mm"); none for any other text or a time before the epoch.
std::optional<uint64_t> iso8601_ms(std::string_view text);

}  // namespace vorsa
