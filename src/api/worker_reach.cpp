/*
 * Finds the reason why a session's worker cannot be asked, before an attempt or after a failed
 * one. The first check goes by the given record, a liveness test and the socket's path; the second
 * reads the record anew and compares its phase with the earlier one.
 */
#include "api/worker_reach.hpp"

#include "api/session_removal.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

Status check_attachable(const SessionRecord& record) {
  const std::string id = record.id.to_string();
  // Comes before the liveness test: a finished session whose worker is gone would otherwise be
  // reported as broken.
  if (phase_is_finished(record.phase)) {
    return Error(cat("session ", id, " has already exited (see `vo status ", id, "` for details); run `vo kill ", id,
                     "` to remove it"));
  }
  if (!record.worker_alive()) {
    return Error(cat("session ", id,
                     "'s worker is not running (state: broken); run `vo status` for details, `vo kill` to reclaim it"));
  }
  if (!path_exists(record.socket_path)) {
    return Error(cat("session ", id, " looks alive (worker pid ", record.worker_pid.value_or(0),
                     " running) but its control socket is gone (", lossy_utf8(record.socket_path),
                     "); this usually means the worker's runtime directory was removed out from under it -- run `vo "
                     "kill ",
                     id, "` to force-clean the record, or investigate why that directory disappeared"));
  }
  return ok();
}

Error explain_unreachable(const Paths& paths, const SessionRecord& resolved, Error failure) {
  // A failed read keeps the original failure, while a successful read that finds no record means
  // the session was removed.
  auto current = reread_session(paths, resolved.id);
  if (!current) return failure;
  const std::string id = resolved.id.to_string();
  if (!*current) return Error(cat("session ", id, " was removed meanwhile"), ErrorKind::not_found);
  if (phase_is_live(resolved.phase) && phase_is_finished((*current)->phase)) {
    return Error(cat("session ", id, " ended meanwhile (", phase_name((*current)->phase), ")"));
  }
  return failure;
}

}  // namespace vorsa
