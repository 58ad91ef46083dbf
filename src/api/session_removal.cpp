/*
 * Deletes or rewrites what sessions leave on disk: state directories, runtime directories and
 * retired archives. Each operation that touches them takes registry.lock first and holds it until
 * it returns, so what it reads stays consistent with what it removes. State directories and
 * archives are removed strictly, with failures reported; runtime directories are removed
 * leniently, except when a session is forgotten.
 */
#include "api/session_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

// Values of these two categories are errno numbers here, so they stay testable with is_os; a code
// of another category keeps only its message.
Error from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::os(ec.value());
  }
  return Error(ec.message());
}

// What lstat says of `path`: none when nothing is there.
Result<std::optional<struct stat>> lstat_entry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return Error::os(errno);
}

// Removes `path` and everything below it without following links; a
// missing path is an error (ENOENT).
Status remove_tree(const std::string& path) {
  // remove_all treats a missing path as success, so absence has to be detected beforehand.
  if (!TRY(lstat_entry(path))) return Error::os(ENOENT);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return from_error_code(ec);
  return ok();
}

void remove_tree_ignoring_failures(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Result<FileLock> lock_registry(const Paths& paths) { return FileLock::exclusive(paths.registry_lock(), false); }

}  // namespace

bool containment_proven_empty(const SessionRecord& record) {
  // A recorded value wins even when it is false: a session with a recorded exit but
  // containment_empty set to false is not proven empty.
  if (record.containment_empty) return *record.containment_empty;
  return record.exit.has_value();
}

Status remove_session_state(const Paths& paths, const Uuid& id) {
  FileLock lock = TRY(lock_registry(paths));
  // The state directory goes first: if that fails, TRY returns and the runtime directory is left
  // as it was.
  TRY(remove_tree(paths.state_session(id)));
  remove_tree_ignoring_failures(paths.runtime_session(id));
  return ok();
}

Status mark_broken_workload_killed(const Paths& paths, const SessionRecord& record) {
  FileLock lock = TRY(lock_registry(paths));
  // Starting from the record on disk keeps changes written since the caller read its copy.
  SessionRecord current = read_record(paths.record(record.id)).value_or(record);
  current.phase = Phase::failed;
  current.containment_empty = true;
  current.error = std::string(kBrokenWorkloadKilledError);
  current.updated_at_ms = now_ms();
  // A session removed meanwhile stays removed.
  (void)TRY(rewrite_session_record(paths, current));
  remove_tree_ignoring_failures(paths.runtime_session(record.id));
  return ok();
}

Result<bool> forget_session(const Paths& paths, const Uuid& id) {
  const std::string sid = id.to_string();
  FileLock registry = TRY(lock_registry(paths));
  const SessionRecord record =
      TRY(read_record(paths.record(id)).context(cat("re-read session ", sid, " before forgetting")));
  if (record.worker_alive()) return Error(cat("session ", sid, " still has a live worker; refusing to forget it"));

  // A worker that has not recorded its pid yet may still be starting: its
  // lock, held here until both directories are gone, keeps it out.
  std::optional<FileLock> fence;
  if (phase_is_live(record.phase) && !record.worker_pid) {
    const std::string lock_path = paths.worker_lock(id);
    auto taken = FileLock::exclusive(lock_path, true);
    if (!taken) {
      // Contention means some process holds the worker's lock; any other failure leaves that
      // unknown. Both refuse, with nothing removed yet.
      if (taken.error().kind() == ErrorKind::would_block || taken.error().is_os(EWOULDBLOCK)) {
        return Error(
            cat("session ", sid, " still has a worker holding ", lossy_utf8(lock_path), "; refusing to forget it"));
      }
      return std::move(taken).error().context(
          cat("cannot fence session ", sid, "'s pre-PID worker; refusing to forget it"));
    }
    fence.emplace(std::move(*taken));
  }

  const bool proven_empty = containment_proven_empty(record);
  std::error_code ec;
  // The runtime directory goes before the state directory: if this step fails, the record is still
  // there and forgetting can be tried again. A runtime directory that is already missing is no
  // error.
  std::filesystem::remove_all(paths.runtime_session(id), ec);
  if (ec) return from_error_code(ec).context("remove forgotten session runtime state");
  TRY(remove_tree(paths.state_session(id)).context(cat("remove forgotten session ", sid, " durable state")));
  // The fence goes before registry.lock: locks are released in the
  // reverse order of taking.
  fence.reset();
  return proven_empty;
}

Result<LeftoverRemoval> remove_retired_leftovers(const Paths& paths) {
  FileLock lock = TRY(lock_registry(paths));
  const std::string dir = paths.retired_sessions_dir();
  LeftoverRemoval out;
  std::vector<std::string> names;
  {
    auto dfd = open_file(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dfd) {
      // Without the directory there are no archives, so the result is empty rather than a failure.
      if (dfd.error().is_os(ENOENT)) return out;
      return std::move(dfd).error().context(cat("list ", lossy_utf8(dir)));
    }
    DIR* d = ::fdopendir(dfd->get());
    if (!d) return Error::last_os(cat("list ", lossy_utf8(dir)));
    (void)dfd->release();  // owned by the DIR stream now
    std::unique_ptr<DIR, int (*)(DIR*)> stream(d, ::closedir);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because storing the name may change it.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      names.emplace_back(e->d_name);
      errno = 0;
    }
    if (errno != 0) return Error::last_os(cat("list ", lossy_utf8(dir)));
  }

  // The names were all collected before the first removal, so deleting archives cannot disturb the
  // directory reading.
  for (const std::string& name : names) {
    auto id = Uuid::parse(name);
    // The round trip also rejects a name that parses as an id but is spelled differently from
    // to_string, as well as "." and "..".
    if (!id || id->to_string() != name) continue;  // not an archive a start made
    const std::string archive = path_join(dir, name);
    // Inside the lambda TRY leaves this one attempt, not the whole function, so a failing archive
    // is noted and the loop goes on. False means the entry was passed over; since lstat does not
    // follow links, a symbolic link to a directory is passed over too.
    auto attempt = [&]() -> Result<bool> {
      auto st = TRY(lstat_entry(archive));
      if (!st || !S_ISDIR(st->st_mode)) return false;
      if (TRY(lstat_entry(paths.state_session(*id)))) return false;  // registered: not ours to judge
      TRY(remove_tree(archive));
      return true;
    };
    auto removed = attempt();
    if (!removed) {
      out.failures.push_back(std::move(removed).error().context(cat("remove leftover archive ", lossy_utf8(archive))));
    } else if (*removed) {
      out.removed.push_back(archive);
    }
  }
  return out;
}

}  // namespace vorsa
