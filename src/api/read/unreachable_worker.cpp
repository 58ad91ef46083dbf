/*
 * Re-reads a session's record after a failed exchange and picks the error that best says what
 * happened.
 */
#include "api/read/unreachable_worker.hpp"

#include "lib/session/registry.hpp"

namespace vorsa {

Error explain_unreachable(const Paths& paths, const SessionRecord& resolved, Error failure) {
  auto current = reread_session(paths, resolved.id);
  if (!current) return failure;
  const std::string id = resolved.id.to_string();
  if (!*current) return Error(cat("session ", id, " was removed meanwhile"), ErrorKind::not_found);
  // A session already finished when it was resolved did not end meanwhile, so it keeps its
  // original failure.
  if (phase_is_live(resolved.phase) && phase_is_finished((*current)->phase)) {
    return Error(cat("session ", id, " ended meanwhile (", phase_name((*current)->phase), ")"));
  }
  return failure;
}

}  // namespace vorsa
