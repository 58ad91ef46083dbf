#include "api/start/start_lock.hpp"

#include "lib/base/path.hpp"
#include "lib/session/registry.hpp"

namespace vorsa {

Result<FileLock> take_start_lock(const Paths& paths, const Uuid& id) {
  return FileLock::exclusive(paths.start_lock(id), true);
}

bool start_under_way(const SessionRecord& record) {
  if (record.phase != Phase::starting) return false;
  // A record's socket and history paths are those of its own directories
  // (read_session_record proves it), so its files are found from them.
  const auto runtime = path_parent(record.socket_path);
  return runtime && FileLock::held(path_join(*runtime, kStartLockFileName));
}

std::optional<SessionRecord> settled_start(const SessionRecord& record) {
  if (record.phase != Phase::starting) return record;
  if (start_under_way(record)) return std::nullopt;
  const auto state = path_parent(record.history_path);
  if (!state) return record;
  return read_record(path_join(*state, kRecordFileName)).value_or(record);
}

}  // namespace vorsa
