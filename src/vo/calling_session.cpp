/*
 * Turns the discovered session id into its record: no id gives an empty optional, which is a
 * success, while an id whose record cannot be read is an error.
 */
#include "vo/calling_session.hpp"

#include "lib/session/registry.hpp"
#include "lib/session/session_discovery.hpp"

namespace vorsa {

Result<std::optional<SessionRecord>> calling_session(const Paths& paths) {
  const std::optional<Uuid> id = discover_session_id(paths.state_dir);
  if (!id) return std::optional<SessionRecord>();
  SessionRecord record =
      TRY(read_record(paths.record(*id))
              .context(cat("session ", id->to_string(), " (from VORSA_SESSION_ID) has no persisted record")));
  return std::optional<SessionRecord>(std::move(record));
}

}  // namespace vorsa
