// The log readers of the engines whose agents' logs `vo transcript` reads:
// one row per engine, keyed by its name in lib/session/log_engines.hpp.
//
// A row holds what differs between the engines' logs: how a record
// translates into unified events, which of its user texts are prompts
// someone entered, which record reveals the agent's own session id, the
// record's own time, and how the engine's logs are found at its place.
// Each engine's reader is one file of agent_events/engines; adding an
// engine is its row in log_engines.cpp, its file there and its row here
// (engine_readers.cpp).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_events/log_places.hpp"
#include "agent_events/unified_event.hpp"

namespace vorsa {

struct EngineReader {
  std::string_view name;  // the session's engine text, exactly
  // Appends the events of one record, in the order the record holds them
  // (see translate.hpp); `engine_name` is the session's engine text.
  void (*translate)(std::string_view engine_name, const nlohmann::json& record,
                    std::vector<UnifiedEvent>& out) = nullptr;
  // Appends the prompts of one record, in the order the record holds them:
  // the user texts that someone entered into the agent. The agent logs
  // texts of its own with the user's role too (its context and
  // instructions, command and shell output, interruption markers, tool
  // results, summaries of a compacted conversation); those are no prompt,
  // whoever's session the log is.
  void (*prompts)(const nlohmann::json& record, std::vector<std::string>& out) = nullptr;
  // The agent's own session id, when the record reveals it.
  std::optional<std::string> (*session_id)(const nlohmann::json& record) = nullptr;
  // The record's own time as ISO 8601 text; empty when it has none.
  std::string (*timestamp)(const nlohmann::json& record) = nullptr;
  // Every log at the engine's place that qualifies for a session created
  // at `created_at_ms`, in the order the search meets them.
  std::vector<LogCandidate> (*logs)(const LogPlace& place, uint64_t created_at_ms) = nullptr;
};

std::span<const EngineReader> engine_readers();

// The reader of a session's engine text: exactly "claude", "codex" or
// "grok" (case-sensitive); null for any other engine.
const EngineReader* engine_reader(std::string_view engine);

// Every log at `place` that qualifies for a session created at
// `created_at_ms`, in the order the search meets them; none for an engine
// without a reader.
std::vector<LogCandidate> logs_at(const LogPlace& place, uint64_t created_at_ms);

}  // namespace vorsa
