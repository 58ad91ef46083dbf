// The start lock: how a reader tells a start under way from one that was
// interrupted.
//
// A start writes its session's record in phase `starting` before it spawns
// the worker, and the worker records its pid a little later: for a moment
// the record names no live worker, as a broken session's does. So the start
// holds the session's start lock (<runtime>/sessions/<id>/start.lock) from
// right after it makes the runtime directory, before anything of the session
// exists in the state root, until it has handed the worker off (the record
// then says running) or undone the start. The kernel lets go of it when the
// starting process dies, however it dies.
//
// The whole start also runs under registry.lock, so whatever works under
// registry.lock (the leftover scan of `vo prune`) never meets a start in
// progress; readers that take no lock (the list, `vo doctor`, `vo status`)
// ask the start lock. Testing it takes it for an instant: that never stops
// the start, which takes it before the session has a record that a reader
// could find.
#pragma once

#include <optional>

#include "lib/base/error.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// Takes the start lock of session `id` without waiting, making the runtime
// directory when missing. The start's only.
Result<FileLock> take_start_lock(const Paths& paths, const Uuid& id);

// Whether the record is in phase `starting` and the start lock beside its
// control socket is held: its start is under way, whatever its worker.
bool start_under_way(const SessionRecord& record);

// A record that a reader listed, once its start is settled: none while the
// record is in phase `starting` and its start is under way; else the
// record as it stands now. The start lets go of the lock only after the
// record says how the start ended, and the lock was tested after the
// record was read, so a record listed in phase `starting` is read again
// (the copy in hand is returned when that fails: the session was removed
// meanwhile). Any other record is returned as it is.
std::optional<SessionRecord> settled_start(const SessionRecord& record);

}  // namespace vorsa
