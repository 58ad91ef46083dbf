// A finished session superseded by a new one with its workspace and tag.
//
// Once the new worker is ready, the start moves the predecessor's whole
// state directory out of the registry into an archive, hands the new worker
// off, and only then deletes the archive; should the hand-off fail, the
// archive is moved back and the predecessor is listed again. Each move is
// one rename within the state root followed by syncs of both parent
// directories, so the directory is always whole in exactly one place:
//
//   <state>/sessions/<id>              the live registry
//   <state>/retired-sessions/<id>      the archive (no listing looks here;
//                                      `vo prune` deletes one that an
//                                      interrupted start left)
//
// `retired-sessions` is a private directory made on demand and never
// removed; a removal of a session (session_removal.hpp) moves its state
// directory there in the same way before it deletes it. The predecessor's
// runtime directory is not archived: the start deletes it once the archive
// is gone. All three operations run inside the
// start transaction, under registry.lock; they take no lock of their own.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

// Moves <state>/sessions/<id> to the archive; returns the archive path.
// Failures: the errors of ensure_private_dir; the plain I/O error when the
// archive's existence cannot be found out; "cannot retire superseded session
// {id}: archive {path} already exists" (nothing moved); "atomically retire
// superseded session {id} from {src} to {archive}" over the rename's error;
// a failed directory sync moves the predecessor back and fails with "sync
// retired predecessor transaction" over the sync error, or, when that
// restore fails too, "sync retired predecessor transaction: {sync}; restore
// also failed: {restore}".
Result<std::string> archive_superseded_session(const Paths& paths, const Uuid& id);

// Moves the archive back to <state>/sessions/<id>. Failures: "restore
// superseded session {id} from {archive} to {dest}" over the rename's error;
// a failed directory sync as the plain I/O error.
Status restore_superseded_session(const Paths& paths, const Uuid& id, const std::string& archive);

// Deletes the archive, keeping its session's trace first
// (session_trace.hpp). Failures: "remove archive {path}" over the error;
// a failed sync of retired-sessions as the plain I/O error.
Status cleanup_superseded_archive(const Paths& paths, const std::string& archive);

}  // namespace vorsa
