// What interrupted starts and removals leave behind, and the launch
// environment (launch-environment.json, the launch's secrets) that no
// worker will read any more. Below both the start, which clears what
// earlier starts left before it begins, and the removals of end/, which
// share its order: a session's launch environment goes before anything
// else of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

// Removes session `id`'s launch-environment.json, and the temporary file of
// a start killed while it wrote it. Whether there was one to remove; no
// runtime directory holds none.
Result<bool> remove_launch_environment(const Paths& paths, const Uuid& id);

// Removes session `id`'s runtime directory, its launch environment first.
Status remove_runtime_session(const Paths& paths, const Uuid& id);

// What interrupted starts and removals left behind. Found under
// registry.lock, which every start, rollback and removal holds from its
// first change to its last, so none of them is under way: for each id that
// names a directory in the runtime root's or the state root's `sessions`,
// or in retired-sessions, and that has no record (session.json) and whose
// start lock and worker lock are both free (no start and no worker could
// still own it), each of those directories that exists, runtime directory,
// state directory, archive, in that order; ids in byte order. Such
// directories come from a start killed before its first record (its
// runtime directory may hold launch-environment.json, with the launch's
// secrets), a removal killed between its move and its deletion, a start
// killed between retiring its predecessor and deleting it, or a rollback
// or a removal of an earlier version stopped half-way. Nothing else would
// ever remove them. Entries not named by a session id, and entries that
// are not directories, are left alone.
//
// remove_leftovers takes registry.lock (waiting for it) and removes them
// all, each runtime directory's launch-environment.json before anything
// else of it; every leftover is tried. Fails only when the lock cannot be
// taken or a directory cannot be listed.
struct LeftoverRemoval {
  std::vector<std::string> removed;  // directory paths
  std::vector<Error> failures;       // one per directory that could not be removed
};
Result<LeftoverRemoval> remove_leftovers(const Paths& paths);

// Under registry.lock (the caller's): removes the launch environments that
// no worker will ever read, so that the secrets in them do not wait for
// `vo prune` or `vo kill`: those of the leftovers' runtime directories (a
// start killed before its first record), and those of sessions whose start
// died before any worker took them over (a record in phase `starting` that
// names no worker, its start lock and worker lock free). Best effort; how
// many sessions held one.
size_t remove_dead_launch_environments(const Paths& paths);

// For `vo doctor`, under registry.lock when it can be had within `wait` (a
// start holds it for its whole transaction), else none: the dead launch
// environments removed (remove_dead_launch_environments), the leftovers'
// paths, and the launch environments that stay (a start or a worker still
// holds their session), which doctor names.
struct FoundLeftovers {
  size_t launch_environments_removed = 0;
  std::vector<std::string> paths;
  std::vector<std::string> launch_environments_kept;
};
Result<std::optional<FoundLeftovers>> find_leftovers(const Paths& paths, std::chrono::milliseconds wait);

}  // namespace vorsa
