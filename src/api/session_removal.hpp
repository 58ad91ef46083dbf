// Removing and rewriting a session's state from the client: what `vo kill`,
// `vo prune` and `vo forget` do to the files of a session whose worker is
// gone (or was just stopped).
//
// Every removal and every rewrite happens under registry.lock, so that it
// never interleaves with a start's conflict test, a rename or another
// removal. A rewrite never re-creates a session directory that someone else
// removed meanwhile (rewrite_session_record).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// The error a kill writes into the record of a session whose worker died
// before it recorded the workload's end.
inline constexpr std::string_view kBrokenWorkloadKilledError =
    "worker died without recording workload exit; workload killed by `vo kill`";

// Whether every process of the session was proven gone: `containment_empty`
// when recorded, else whether the workload's exit was recorded.
bool containment_proven_empty(const SessionRecord& record);

// Under registry.lock: removes the session's state directory (any failure,
// a missing directory included, is returned and nothing more is done), then
// its runtime directory, ignoring failures there.
Status remove_session_state(const Paths& paths, const Uuid& id);

// Under registry.lock: re-reads the record (the one given serves when that
// fails), marks it failed with kBrokenWorkloadKilledError and a proven-empty
// containment, and writes it back unless its directory is gone meanwhile;
// then removes the runtime directory, ignoring failures.
Status mark_broken_workload_killed(const Paths& paths, const SessionRecord& record);

// `vo forget` of session `id`, under registry.lock from the re-read to the
// end. Refuses a live worker, and fences a worker that has not recorded its
// pid yet by holding its worker.lock (taken without waiting) while both
// directories are removed. Signals nothing. Returns whether the containment
// of the re-read record was proven empty.
Result<bool> forget_session(const Paths& paths, const Uuid& id);

// Under registry.lock (so no start is between parking a predecessor and
// deleting it): removes every archive in retired-sessions, a directory named
// by a session id, whose session is not registered. Such an archive is what
// an interrupted start left behind; it may hold history with secrets typed
// into a terminal, and nothing else would ever remove it. Other entries are
// left alone. Every archive is tried. Fails only when the lock cannot be
// taken or the directory cannot be listed.
struct LeftoverRemoval {
  std::vector<std::string> removed;  // archive paths
  std::vector<Error> failures;       // one per archive that could not be removed
};
Result<LeftoverRemoval> remove_retired_leftovers(const Paths& paths);

}  // namespace vorsa
