/*
 * Swaps a finished session out of the registry by renaming its state directory, so no file is
 * copied and the undo is the reverse rename. The path that archiving returns is the only state
 * passed on: the caller gives it either to the restore, while the new worker is not yet handed
 * off, or to the cleanup, after which nothing can be restored. Archiving also calls the restore
 * itself when a sync fails.
 */
#include "api/start/superseded_session.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/session_trace.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

std::string shown(const std::string& path) { return lossy_utf8(path); }

std::string live_dir(const Paths& paths) { return paths.state_sessions_dir(); }

}  // namespace

Result<std::string> archive_superseded_session(const Paths& paths, const Uuid& id) {
  const std::string retired = paths.retired_sessions_dir();
  TRY(ensure_private_dir(retired));
  const std::string source = paths.state_session(id);
  std::string archive = path_join(retired, id.to_string());

  // Checked first because rename would silently replace an empty directory already standing at the
  // archive path.
  if (TRY(lstat_entry(archive))) {
    return Error(
        cat("cannot retire superseded session ", id.to_string(), ": archive ", shown(archive), " already exists"),
        ErrorKind::already_exists);
  }
  if (::rename(source.c_str(), archive.c_str()) != 0) {
    return Error::os(errno).context(
        cat("atomically retire superseded session ", id.to_string(), " from ", shown(source), " to ", shown(archive)));
  }

  // The rename changed two directories, and it is sure to survive a crash only once both are
  // synced; a failure of either undoes the move.
  Status synced = fsync_directory(live_dir(paths));
  if (synced) synced = fsync_directory(retired);
  if (!synced) {
    Status restored = restore_superseded_session(paths, id, archive);
    if (restored) return std::move(synced).error().context("sync retired predecessor transaction");
    return Error(Error::composite_text({std::move(synced).error().context("sync retired predecessor transaction"),
                                        std::move(restored).error().context("restore also failed")}));
  }
  return archive;
}

Status restore_superseded_session(const Paths& paths, const Uuid& id, const std::string& archive) {
  const std::string dest = paths.state_session(id);
  if (::rename(archive.c_str(), dest.c_str()) != 0) {
    return Error::os(errno).context(
        cat("restore superseded session ", id.to_string(), " from ", shown(archive), " to ", shown(dest)));
  }
  // By now the predecessor is back in place, so an error from here on means only that the move may
  // not be durable.
  TRY(fsync_directory(live_dir(paths)));
  return fsync_directory(path_parent(archive).value_or(paths.retired_sessions_dir()));
}

Status cleanup_superseded_archive(const Paths& paths, const std::string& archive) {
  // Must precede the removal, which deletes the directory the trace is taken from.
  keep_session_trace(paths, archive);
  TRY(remove_tree(archive).context(cat("remove archive ", shown(archive))));
  auto parent = path_parent(archive);
  if (!parent) return ok();
  return fsync_directory(*parent);
}

}  // namespace vorsa
