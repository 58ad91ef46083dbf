#include "lib/protocol/worker_reach.hpp"

#include "lib/base/utf8.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

Status check_worker_reachable(const SessionRecord& record) {
  const std::string id = record.id.to_string();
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

}  // namespace vorsa
