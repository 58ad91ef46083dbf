// Removing and rewriting a session's state from the client: what `vo kill`,
// `vo prune` and `vo forget` do to the files of a session whose worker is
// gone (or was just stopped).
//
// Every removal and every rewrite happens under registry.lock, so that it
// never interleaves with a start's conflict test, a rename or another
// removal. A rewrite never re-creates a session directory that someone else
// removed meanwhile (rewrite_session_record), and a removal of a session
// that someone else removed meanwhile counts as done: two prunes, or a kill
// and a forget of one session, both succeed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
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

// The context of a failed removal of a session that `vo kill` or `vo prune`
// found dead: "remove stale session {id}".
std::string remove_stale_session_label(const Uuid& id);

// Under registry.lock: removes session `id`. Its state directory is first
// moved into retired-sessions in one rename (and the registry synced), so
// that the record leaves the registry before anything is deleted, and
// whatever an interruption leaves is a leftover (below); then the runtime
// directory goes, launch-environment.json first, failures there ignored;
// then the moved directory is deleted. A session whose state directory is
// gone already (another process removed it meanwhile) counts as removed.
// Failures: "move {dir} aside to {path}" over the rename's error, the
// directory sync's error, "remove archive {path}" over the deletion's.
Status remove_session_state(const Paths& paths, const Uuid& id);

// Under registry.lock: re-reads the record (the one given serves when that
// fails). A record that its worker finished meanwhile is left as it is.
// Any other is marked failed with kBrokenWorkloadKilledError and a
// proven-empty containment, its launch-environment.json deleted first and
// the record written back unless its directory is gone meanwhile; then the
// runtime directory is removed, failures ignored.
Status mark_broken_workload_killed(const Paths& paths, const SessionRecord& record);

// `vo kill` and `vo prune` of a session that nobody will end any more
// (abandoned_session.hpp). Under registry.lock, with the session's
// worker.lock taken without waiting and held to the end: re-reads the
// record, deletes launch-environment.json (no worker can still need it),
// and removes the session as remove_session_state does when every process
// of it is provably gone; else keeps it and says what is not known. A
// worker.lock held elsewhere keeps it too ("a worker holds {path}").
struct AbandonedRemoval {
  enum class Outcome { removed, removed_meanwhile, kept };
  Outcome outcome = Outcome::kept;
  std::optional<SessionRecord> record;  // as re-read; none when removed meanwhile
  std::string unknown;                  // kept: what keeps it (unproven_remnants)
  // kept: a start of it is under way, or a worker that has not recorded
  // its pid yet holds its worker.lock: it is being started, not abandoned.
  bool starting = false;
  std::string checked;  // removed: what was checked (unproven_remnants)
};
Result<AbandonedRemoval> remove_abandoned_session(const Paths& paths, const ProcessRoots& roots, const Uuid& id);

// `vo forget` of the session the caller resolved, under registry.lock from
// the re-read to the end. Refuses a live worker, and fences a worker that
// has not recorded its pid yet by holding its worker.lock (taken without
// waiting) while the session is removed in remove_session_state's order;
// a failure to remove the runtime directory fails here too. Signals
// nothing. Says what is known of the re-read record's processes: its
// containment proven empty; or, for a worker that is gone (or one fenced
// before it recorded its pid), what abandoned_session.hpp checked; or
// nothing. A session that another removal took meanwhile is not forgotten
// here, and says so.
struct Forgotten {
  enum class Proof { containment, checked, none, removed_meanwhile, unreadable };
  Proof proof = Proof::none;
  std::string checked;  // Proof::checked: what unproven_remnants checked
  // Whether every process of it was proven gone: by its recorded end or
  // its containment (containment_proven_empty), or by an empty cgroup
  // (RemnantCheck::proven); never by a look at /proc alone. Removed
  // meanwhile: as the resolved record has it.
  bool proven_empty = false;
};
Result<Forgotten> forget_session(const Paths& paths, const ProcessRoots& roots, const SessionRecord& resolved);

// `vo forget` of session `id` whose record cannot be read (a corrupt
// session.json stops every listing, and so every start and status, until
// it goes). Under registry.lock: a record that reads again is forgotten
// as forget_session does; one that still cannot be read is removed in the
// same order once neither a worker nor a start holds the session's locks
// (its worker.lock taken without waiting and held to the end), with
// Proof::unreadable, nothing proven. Refused while one does: "session {id}
// still has a {worker|start} holding {path}; refusing to forget it".
Result<Forgotten> forget_unreadable_session(const Paths& paths, const ProcessRoots& roots, const Uuid& id);

}  // namespace vorsa
