#include "api/end/session_removal.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/end/abandoned_session.hpp"
#include "api/leftovers/session_leftovers.hpp"
#include "api/start/superseded_session.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// Moves the session's state directory into retired-sessions in one rename
// and syncs the registry: from then on no listing finds the session. The
// new path, or none when the directory is gone already.
Result<std::optional<std::string>> move_state_aside(const Paths& paths, const Uuid& id) {
  const std::string source = paths.state_session(id);
  if (!TRY(lstat_entry(source))) return std::optional<std::string>();
  const std::string retired = paths.retired_sessions_dir();
  TRY(ensure_private_dir(retired));
  const std::string aside = path_join(retired, id.to_string());
  // Only a removal of this very session that was interrupted after its
  // move can have left a directory there: the session goes as a whole.
  TRY(remove_tree(aside).context(cat("remove archive ", lossy_utf8(aside))));
  if (::rename(source.c_str(), aside.c_str()) != 0) {
    return Error::last_os(cat("move ", lossy_utf8(source), " aside to ", lossy_utf8(aside)));
  }
  TRY(fsync_directory(paths.state_sessions_dir()));
  return std::optional<std::string>(aside);
}

// The removal itself, under registry.lock (the caller's).
Status remove_session_locked(const Paths& paths, const Uuid& id) {
  const std::optional<std::string> aside = TRY(move_state_aside(paths, id));
  // The record has left the registry: a runtime directory that stays is a
  // leftover, which `vo doctor` lists and `vo prune` removes
  // (launch-environment.json first).
  (void)remove_runtime_session(paths, id);
  if (aside) TRY(cleanup_superseded_archive(paths, *aside));
  return ok();
}

Result<FileLock> lock_registry(const Paths& paths) { return FileLock::exclusive(paths.registry_lock(), false); }

// The session's worker.lock, taken without waiting: none when a worker
// holds it.
Result<std::optional<FileLock>> fence_worker(const Paths& paths, const Uuid& id) {
  auto taken = FileLock::exclusive(paths.worker_lock(id), true);
  if (taken) return std::optional<FileLock>(std::move(*taken));
  if (taken.error().kind() == ErrorKind::would_block || taken.error().is_os(EWOULDBLOCK)) {
    return std::optional<FileLock>();
  }
  return std::move(taken).error();
}

}  // namespace

bool containment_proven_empty(const SessionRecord& record) {
  if (record.containment_empty) return *record.containment_empty;
  return record.exit.has_value();
}

std::string remove_stale_session_label(const Uuid& id) { return cat("remove stale session ", id.to_string()); }

Status remove_session_state(const Paths& paths, const Uuid& id) {
  FileLock lock = TRY(lock_registry(paths));
  return remove_session_locked(paths, id);
}

Status mark_broken_workload_killed(const Paths& paths, const SessionRecord& record) {
  FileLock lock = TRY(lock_registry(paths));
  SessionRecord current = read_record(paths.record(record.id)).value_or(record);
  // Its worker's own last word (another kill got through, or the session
  // ended by itself) is never overwritten.
  if (phase_is_finished(current.phase)) return ok();
  // The secrets go first, but the record's marking does not wait for them:
  // they are tried again with the runtime directory below, and by the
  // session's removal.
  (void)remove_launch_environment(paths, record.id);
  current.phase = Phase::failed;
  current.containment_empty = true;
  current.error = std::string(kBrokenWorkloadKilledError);
  current.updated_at_ms = now_ms();
  // Not written (false) when the session was removed meanwhile: it stays
  // removed.
  (void)TRY(rewrite_session_record(paths, current));
  // The session is finished now: a runtime directory that stays goes with
  // its removal (`vo prune`), and is a leftover if that fails too.
  (void)remove_runtime_session(paths, record.id);
  return ok();
}

Result<AbandonedRemoval> remove_abandoned_session(const Paths& paths, const ProcessRoots& roots, const Uuid& id) {
  using Outcome = AbandonedRemoval::Outcome;
  FileLock registry = TRY(lock_registry(paths));
  AbandonedRemoval out;
  out.record = TRY(reread_session_locked(paths, id));
  if (!out.record) {
    out.outcome = Outcome::removed_meanwhile;
    return out;
  }
  const std::string sid = id.to_string();
  std::optional<FileLock> fence = TRY(fence_worker(paths, id).context(cat("fence session ", sid, "'s worker")));
  if (!fence) {
    out.unknown = cat("a worker holds ", lossy_utf8(paths.worker_lock(id)));
    out.starting = true;
    return out;
  }
  TRY(remove_launch_environment(paths, id));
  RemnantCheck remnants = unproven_remnants(paths, roots, *out.record);
  if (remnants.unknown) {
    out.unknown = std::move(*remnants.unknown);
    out.starting = remnants.start_under_way;
    return out;
  }
  out.checked = std::move(remnants.checked);
  TRY(remove_session_locked(paths, id));
  out.outcome = Outcome::removed;
  // The fence goes before registry.lock: locks are released in the
  // reverse order of taking.
  fence.reset();
  return out;
}

namespace {

// The session's worker.lock, held until the session is forgotten, so that
// a worker that has not recorded its pid yet cannot go on.
Result<FileLock> fence_forgotten(const Paths& paths, const Uuid& id) {
  const std::string sid = id.to_string();
  std::optional<FileLock> fence = TRY(
      fence_worker(paths, id).context(cat("cannot fence session ", sid, "'s pre-PID worker; refusing to forget it")));
  if (!fence) {
    return Error(cat("session ", sid, " still has a worker holding ", lossy_utf8(paths.worker_lock(id)),
                     "; refusing to forget it"));
  }
  return std::move(*fence);
}

// The removal of a forgotten session, under registry.lock (the caller's),
// in remove_session_state's order; a runtime directory that cannot be
// removed fails it too.
Status remove_forgotten_locked(const Paths& paths, const Uuid& id) {
  const std::string durable = cat("remove forgotten session ", id.to_string(), " durable state");
  const std::optional<std::string> aside = TRY(move_state_aside(paths, id).context(durable));
  TRY(remove_runtime_session(paths, id).context("remove forgotten session runtime state"));
  if (aside) TRY(cleanup_superseded_archive(paths, *aside).context(durable));
  return ok();
}

// forget_session of the record re-read under registry.lock (the caller's).
Result<Forgotten> forget_locked(const Paths& paths, const ProcessRoots& roots, const SessionRecord& record) {
  const Uuid& id = record.id;
  if (record.worker_alive()) {
    return Error(cat("session ", id.to_string(), " still has a live worker; refusing to forget it"));
  }
  // A worker that has not recorded its pid yet may still be starting: its
  // lock, held here until the session is removed, keeps it out.
  std::optional<FileLock> fence;
  if (phase_is_live(record.phase) && !record.worker_pid) fence = TRY(fence_forgotten(paths, id));

  // Proven by the record, or checked of what is left of a worker that is
  // gone.
  Forgotten forgotten;
  if (containment_proven_empty(record)) {
    forgotten.proof = Forgotten::Proof::containment;
    forgotten.proven_empty = true;
  } else if (record.worker_pid || fence) {
    RemnantCheck remnants = unproven_remnants(paths, roots, record);
    if (!remnants.unknown) {
      forgotten = Forgotten{Forgotten::Proof::checked, std::move(remnants.checked), remnants.proven};
    }
  }
  TRY(remove_forgotten_locked(paths, id));
  // The fence goes before registry.lock: locks are released in the
  // reverse order of taking.
  fence.reset();
  return forgotten;
}

}  // namespace

Result<Forgotten> forget_session(const Paths& paths, const ProcessRoots& roots, const SessionRecord& resolved) {
  FileLock registry = TRY(lock_registry(paths));
  const std::optional<SessionRecord> reread = TRY(reread_session_locked(paths, resolved.id, " before forgetting"));
  // Removed meanwhile (a kill, a prune or another forget): nothing is left
  // to forget.
  if (!reread) return Forgotten{Forgotten::Proof::removed_meanwhile, {}, containment_proven_empty(resolved)};
  return forget_locked(paths, roots, *reread);
}

Result<Forgotten> forget_unreadable_session(const Paths& paths, const ProcessRoots& roots, const Uuid& id) {
  FileLock registry = TRY(lock_registry(paths));
  auto record = read_session_record(paths, id);
  if (record) return forget_locked(paths, roots, *record);
  if (error_is_not_found(record.error())) return Forgotten{Forgotten::Proof::removed_meanwhile, {}, false};
  // Nothing of it can be known from its record: only its locks tell
  // whether anything of it is still under way.
  const std::string start_lock = paths.start_lock(id);
  if (FileLock::held(start_lock)) {
    return Error(cat("session ", id.to_string(), " still has a start holding ", lossy_utf8(start_lock),
                     "; refusing to forget it"));
  }
  FileLock fence = TRY(fence_forgotten(paths, id));
  TRY(remove_forgotten_locked(paths, id));
  return Forgotten{Forgotten::Proof::unreadable, {}, false};
}

}  // namespace vorsa
