// Translation of one record of an agent's native conversation log (claude,
// codex or grok, each a JSON-lines file of the agent's own design) into
// unified events, and the agent's own session id when the record reveals it.
//
// Nothing here fails or does I/O: unknown record types, missing members and
// members of an unexpected JSON type only mean fewer events, or none. Only
// the members named in each engine's reader (agent_events/engines) are
// relied on; everything else in the agents' logs is theirs and ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_events/engine_readers.hpp"
#include "agent_events/unified_event.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

struct Translation {
  std::vector<UnifiedEvent> events;
  std::optional<std::string> engine_session_id;
};

// The events of one native record, in the order the record holds them. The
// events' sequence, timestamp and raw are left for the caller; claude events
// carry `engine_name` as their engine, codex and grok events their own name.
Translation translate(const EngineReader& engine, std::string_view engine_name, const nlohmann::json& record);

// Writes the session's identity into the event's metadata: "session_id",
// "workspace" (invalid UTF-8 shown as U+FFFD), "tag", and "profile" when the
// session has one.
void stamp_session(UnifiedEvent& event, const SessionRecord& session);

}  // namespace vorsa
