/*
 * Runs one record through the engine's reader, first for its events and then for its session id;
 * stamping the session's identity is a separate step on a finished event.
 */
#include "agent_events/translate.hpp"

#include "lib/base/utf8.hpp"

namespace vorsa {

Translation translate(const EngineReader& engine, std::string_view engine_name, const nlohmann::json& record) {
  Translation t;
  engine.translate(engine_name, record, t.events);
  t.engine_session_id = engine.session_id(record);
  return t;
}

void stamp_session(UnifiedEvent& event, const SessionRecord& session) {
  event.metadata["session_id"] = session.id.to_string();
  // A path can hold bytes that JSON text cannot.
  event.metadata["workspace"] = lossy_utf8(session.workspace);
  event.metadata["tag"] = session.tag;
  if (session.profile) event.metadata["profile"] = *session.profile;
}

}  // namespace vorsa
