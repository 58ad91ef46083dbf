// Keeping a mailbox bounded.
//
// After every append the mailbox is pruned to at most kMaxMessages message
// files and kMaxMailboxBytes bytes of them, oldest first (file names sort
// by id, and version-7 ids by creation time), never removing the message
// just written. A collection also removes messages older than
// kMessageMaxAgeSecs, the cursors (and cursor locks) of sessions that no
// longer have a record in the workspace once they have not changed for
// kCursorStaleSecs, rewrites the other cursors in normalised form, and
// removes the temporary files that writers killed mid-write left in the
// mailbox (only those whose writer is provably gone).
//
// .gc_marker in the mailbox root holds the Unix seconds of the last
// rate-limited collection (decimal, no newline); only its modification
// time is read back, so maybe_gc collects at most once per
// kGcIntervalSecs per mailbox. `vo message gc` collects without it.
//
// Pruning runs under the mailbox lock; a collection holds it throughout
// and only tries each cursor lock, skipping busy ones.
//
// The quota keeps the newest messages, whether read or not; what it and a
// collection remove unread is told, never silent. A removed message was
// unread when a reader it was meant for had not acknowledged it: a session
// of the workspace (any phase: `--from TAG` reads for an ended one too)
// that it is addressed to, or, for a tag no session of the workspace holds,
// the session that will take the tag. A broadcast with nobody left to read
// it is nobody's loss.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "messaging/envelope.hpp"
#include "messaging/mailbox_store.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxMessages = 1000;
inline constexpr uint64_t kMaxMailboxBytes = 10485760;
inline constexpr uint64_t kMessageMaxAgeSecs = 604800;
inline constexpr uint64_t kCursorStaleSecs = 2592000;
inline constexpr uint64_t kGcIntervalSecs = 300;

// One message file seen by the pruner.
struct MailboxEntry {
  std::optional<uint64_t> created_at;  // only with the age pass
  std::string path;
  uint64_t size = 0;
};

// A message made at `created_at` is older than kMessageMaxAgeSecs at `now`
// (a time stamp in the future is age 0).
bool message_expired(uint64_t created_at, uint64_t now);

// What a prune did: its report (removed_unread left 0: that takes the
// workspace's readers, unread_loss) and the messages it removed, those of
// them that loaded as messages of this mailbox.
struct Pruned {
  GcReport report;
  std::vector<MessageEnvelope> removed;
};

// The caller holds the mailbox lock. `protected_path` is never removed; the
// age pass loads every message to learn its age, and the quota loads only
// the ones it removes.
Result<Pruned> prune_workspace_locked(const MessagePaths& mailbox, std::string_view workspace,
                                      const std::optional<std::string>& protected_path, bool age_pass);

// Removed messages that their readers had not acknowledged (see above):
// how many, and per reader's tag how many of them it had not read.
struct UnreadLoss {
  uint64_t messages = 0;
  std::map<std::string, uint64_t> readers;
  bool operator==(const UnreadLoss&) const = default;
};

// `records` are the registry's (those of other workspaces are passed over).
// A cursor that cannot be read acknowledges nothing: the loss is told
// rather than hidden.
UnreadLoss unread_loss(const MessagePaths& mailbox, std::string_view workspace,
                       const std::vector<SessionRecord>& records, const std::vector<MessageEnvelope>& removed);

// Deletes the entry's file and drops it from the list and the total; true
// when this call deleted the file (false when it was already gone).
Result<bool> remove_mailbox_entry(std::vector<MailboxEntry>& entries, size_t index, uint64_t& total);

Result<GcReport> gc_workspace(const Paths& paths, std::string_view workspace);

// gc_workspace unless the last rate-limited collection of this mailbox was
// at most kGcIntervalSecs ago.
Status maybe_gc(const Paths& paths, std::string_view workspace);
// maybe_gc in passing, after a command's own work: its failure is nobody's
// to act on there (the collection is housekeeping, the next command tries
// again, and `vo message gc` reports what stops it).
void gc_in_passing(const Paths& paths, std::string_view workspace);

// Whether the file was last modified more than kCursorStaleSecs before
// `now`; false when it does not exist.
Result<bool> stale_at(const std::string& path, uint64_t now);

}  // namespace vorsa
