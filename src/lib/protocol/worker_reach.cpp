#include "lib/protocol/worker_reach.hpp"

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// The checks on one copy of the record: its phase, then its worker's
// liveness, then the socket.
Status check_record(const SessionRecord& record) {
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

}  // namespace

Status check_worker_reachable(const SessionRecord& record) {
  Status checked = check_record(record);
  if (checked) return checked;
  // A worker that ended after the record in hand was read wrote its end
  // before it went, and withdrew its socket after that: the record as it
  // is now tells an ended session from a broken one. A record's history
  // path lies in its own state directory (read_session_record proves it).
  const auto state_dir = path_parent(record.history_path);
  if (!state_dir) return checked;
  auto now = read_record(path_join(*state_dir, kRecordFileName));
  if (!now || now->id != record.id || *now == record) return checked;
  return check_record(*now);
}

}  // namespace vorsa
