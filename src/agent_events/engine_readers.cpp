/*
 * Binds each engine name to a row of function pointers and answers lookups over that constant
 * table. The search for logs goes through the lookup by name, so an engine without a row gives an
 * empty list, while direct callers of the lookup must test for null. The span and the row pointers
 * refer to static storage and stay valid throughout the run.
 */
#include "agent_events/engine_readers.hpp"

#include <algorithm>

#include "agent_events/engines/engine_log.hpp"

namespace vorsa {

namespace {

// A new row must fill in logs: logs_at calls it without testing for null.
constexpr EngineReader kReaders[] = {
    {.name = "claude",
     .translate = engine_log::claude::translate,
     .prompts = engine_log::claude::prompts,
     .session_id = engine_log::claude::session_id,
     .timestamp = engine_log::text_timestamp,
     .logs = engine_log::claude::logs},
    {.name = "codex",
     .translate = engine_log::codex::translate,
     .prompts = engine_log::codex::prompts,
     .session_id = engine_log::codex::session_id,
     .timestamp = engine_log::text_timestamp,
     .logs = engine_log::codex::logs},
    {.name = "grok",
     .translate = engine_log::grok::translate,
     .prompts = engine_log::grok::prompts,
     .session_id = engine_log::grok::session_id,
     .timestamp = engine_log::grok::timestamp,
     .logs = engine_log::grok::logs},
};

}  // namespace

std::span<const EngineReader> engine_readers() { return kReaders; }

const EngineReader* engine_reader(std::string_view engine) {
  const auto* it =
      std::find_if(std::begin(kReaders), std::end(kReaders), [&](const EngineReader& r) { return r.name == engine; });
  return it == std::end(kReaders) ? nullptr : it;
}

std::vector<LogCandidate> logs_at(const LogPlace& place, uint64_t created_at_ms) {
  const EngineReader* reader = engine_reader(place.engine);
  if (reader == nullptr) return {};
  return reader->logs(place, created_at_ms);
}

}  // namespace vorsa
