#include "api/leftovers/session_leftovers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr std::chrono::milliseconds kRegistryLockPoll{10};

// Whether a directory (not a link to one) is at `path`.
Result<bool> holds_directory(const std::string& path) {
  const auto st = TRY(lstat_entry(path));
  return st && S_ISDIR(st->st_mode);
}

// The names of `dir` that are session ids in their canonical form; none
// when `dir` does not exist.
Status add_session_ids(const std::string& dir, std::set<std::string>& ids) {
  auto names = list_dir(dir);
  if (!names) {
    if (names.error().is_os(ENOENT)) return ok();
    return std::move(names).error().context(cat("list ", lossy_utf8(dir)));
  }
  for (std::string& name : *names) {
    auto id = Uuid::parse(name);
    if (id && id->to_string() == name) ids.insert(std::move(name));
  }
  return ok();
}

// Whether no start and no worker holds session `id`'s locks.
bool locks_free(const Paths& paths, const Uuid& id) {
  return !FileLock::held(paths.start_lock(id)) && !FileLock::held(paths.worker_lock(id));
}

// Whether nothing owns session `id` any more: it has no record, and no
// start and no worker holds its locks. Any doubt keeps it.
bool unowned(const Paths& paths, const Uuid& id) {
  auto record = lstat_entry(paths.record(id));
  if (!record || *record) return false;
  return locks_free(paths, id);
}

// Whether session `id`'s start died before any worker took the session
// over: its record is in phase `starting` and names no worker, and neither
// a start nor a worker holds its locks. The start holds its lock until the
// start is settled, and a worker takes its own before it reads the launch
// environment: nobody can still read it. Any doubt (a record that cannot
// be read) keeps it.
bool start_died_before_its_worker(const Paths& paths, const Uuid& id) {
  // Only a session that still has the file is read: a start runs this scan
  // with every live session's runtime directory in sight.
  if (!lstat_entry(paths.launch_environment(id)).value_or(std::nullopt)) return false;
  auto record = read_record(paths.record(id));
  if (!record || record->phase != Phase::starting || record->worker_pid) return false;
  return locks_free(paths, id);
}

enum class LeftoverKind { runtime, state, archive };

struct Leftover {
  Uuid id;
  LeftoverKind kind;
  std::string path;
};

// What the scan under registry.lock (the caller's) finds: the leftovers, in
// the order of remove_leftovers' contract, and the sessions whose start
// died before its worker (start_died_before_its_worker).
struct Scan {
  std::vector<Leftover> leftovers;
  std::vector<Uuid> dead_starts;
};

Result<Scan> scan_locked(const Paths& paths) {
  std::set<std::string> names;
  TRY(add_session_ids(paths.runtime_sessions_dir(), names));
  TRY(add_session_ids(paths.state_sessions_dir(), names));
  TRY(add_session_ids(paths.retired_sessions_dir(), names));
  Scan out;
  for (const std::string& name : names) {
    const Uuid id = Uuid::parse(name).value();
    if (!unowned(paths, id)) {
      if (start_died_before_its_worker(paths, id)) out.dead_starts.push_back(id);
      continue;
    }
    const std::pair<LeftoverKind, std::string> places[] = {
        {LeftoverKind::runtime, paths.runtime_session(id)},
        {LeftoverKind::state, paths.state_session(id)},
        {LeftoverKind::archive, path_join(paths.retired_sessions_dir(), name)},
    };
    for (const auto& [kind, path] : places) {
      if (holds_directory(path).value_or(false)) out.leftovers.push_back({id, kind, path});
    }
  }
  return out;
}

// The launch environments that no worker will read, removed as
// remove_dead_launch_environments says.
size_t remove_dead(const Paths& paths, const Scan& scan) {
  size_t removed = 0;
  for (const Leftover& leftover : scan.leftovers) {
    if (leftover.kind == LeftoverKind::runtime)
      removed += remove_launch_environment(paths, leftover.id).value_or(false);
  }
  for (const Uuid& id : scan.dead_starts) removed += remove_launch_environment(paths, id).value_or(false);
  return removed;
}

// The launch environments still in the runtime root after remove_dead.
std::vector<std::string> launch_environments_left(const Paths& paths) {
  std::set<std::string> names;
  if (!add_session_ids(paths.runtime_sessions_dir(), names)) return {};
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string path = paths.launch_environment(Uuid::parse(name).value());
    if (lstat_entry(path).value_or(std::nullopt)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

// launch-environment.json holds the launch's secrets: it goes before
// anything else of a session, and must not outlive a removal that stops.
// So does the temporary file of a start killed while it wrote the file.
Result<bool> remove_launch_environment(const Paths& paths, const Uuid& id) {
  const std::string path = paths.launch_environment(id);
  const size_t temporaries = remove_stale_temporaries(
      paths.runtime_session(id), [](std::string_view target) { return target == kLaunchEnvironmentFileName; });
  // No runtime directory (ENOTDIR: a file in its place) holds none either.
  auto removed = remove_if_present(path);
  if (!removed && !removed.error().is_os(ENOTDIR)) {
    return std::move(removed).error().context(cat("remove ", lossy_utf8(path)));
  }
  return temporaries > 0 || removed.value_or(false);
}

Status remove_runtime_session(const Paths& paths, const Uuid& id) {
  TRY(remove_launch_environment(paths, id));
  return remove_tree(paths.runtime_session(id));
}

Result<LeftoverRemoval> remove_leftovers(const Paths& paths) {
  FileLock lock = TRY(FileLock::exclusive(paths.registry_lock(), false));
  LeftoverRemoval out;
  for (const Leftover& leftover : TRY(scan_locked(paths)).leftovers) {
    Status removed = leftover.kind == LeftoverKind::runtime ? remove_runtime_session(paths, leftover.id)
                                                            : remove_tree(leftover.path);
    if (removed) {
      out.removed.push_back(leftover.path);
    } else {
      out.failures.push_back(std::move(removed).error().context(cat("remove leftover ", lossy_utf8(leftover.path))));
    }
  }
  return out;
}

size_t remove_dead_launch_environments(const Paths& paths) {
  auto scan = scan_locked(paths);
  if (!scan) return 0;
  return remove_dead(paths, *scan);
}

Result<std::optional<FoundLeftovers>> find_leftovers(const Paths& paths, std::chrono::milliseconds wait) {
  using Found = std::optional<FoundLeftovers>;
  const Deadline deadline = Deadline::after(wait);
  for (;;) {
    auto lock = FileLock::exclusive(paths.registry_lock(), true);
    if (lock) {
      // Removing the launch environments leaves the same directories
      // leftovers: one scan serves both.
      const Scan scan = TRY(scan_locked(paths));
      FoundLeftovers found;
      found.launch_environments_removed = remove_dead(paths, scan);
      for (const Leftover& leftover : scan.leftovers) found.paths.push_back(leftover.path);
      found.launch_environments_kept = launch_environments_left(paths);
      return Found(std::move(found));
    }
    if (lock.error().kind() != ErrorKind::would_block) return std::move(lock).error();
    if (deadline.passed()) return Found();
    // Its time-out is the loop's: the next pass tries the lock once more,
    // then gives up.
    (void)deadline.sleep_poll("wait for registry.lock", kRegistryLockPoll);
  }
}

}  // namespace vorsa
