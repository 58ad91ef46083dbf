// The mailbox tree: one mailbox per workspace under <state_dir>/messages,
// named by a key of the workspace path.
//
//   messages/                            every mailbox
//   messages/.<key>.migration.lock       held while a mailbox is made,
//                                        verified or takes over an older one
//   messages/<key>/                      the mailbox root of one workspace
//   messages/<key>/msgs/<id>.json        one message (envelope.hpp)
//   messages/<key>/cursors/<id>.json     a reader's acknowledgements (cursor.hpp)
//   messages/<key>/cursors/<id>.lock     guards that cursor's read-modify-write
//   messages/<key>/workspace.json        {"workspace": "<path>"}, pretty, sorted
//                                        keys, one newline, written atomically
//   messages/<key>/.mailbox.lock         serialises every writer of msgs/
//   messages/<key>/.gc_marker            time of the last rate-limited collection
//
// Every directory is private (0700, owned by the effective uid, reached
// without following a symbolic link). Small files are read without following
// a symbolic link and only when they are regular files within a cap.
//
// Keys: the current key is the SHA-256 of the path's bytes in 64 lower-case
// hex digits. Mailboxes of the older layout lie under the legacy key: 32 hex
// digits, two SipHash-1-3 values (zero key) of the path as text (invalid
// UTF-8 replaced by U+FFFD) -- h1 over text + 0xFF, h2 over text + 0xFF +
// "vorsa-messaging-key-v1" + 0xFF. A legacy mailbox is renamed into place
// when the workspace has no current one, else merged into it (migration.hpp).
//
// Lock order, never inverted by any path:
//   1. the workspace's migration lock (only inside ensure_workspace,
//      mailbox.hpp),
//   2. the current mailbox's .mailbox.lock,
//   3. the legacy mailbox's .mailbox.lock (only together with 2, to merge),
//   4. one cursor lock.
// Locks 1 to 3 and the cursor locks of acknowledgements are waited for;
// collections and the merge only try cursor locks and skip busy ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

// Caps of the bounded reader.
inline constexpr uint64_t kMetadataCap = 65536;
inline constexpr uint64_t kCursorCap = 65536;
inline constexpr uint64_t kMessageFileCap = 524288;

inline constexpr std::string_view kMetadataLabel = "mailbox metadata";
inline constexpr std::string_view kCursorLabel = "mailbox cursor";
inline constexpr std::string_view kMessageLabel = "mailbox message";

struct MessagePaths {
  std::string root;
  std::string msgs;
  std::string cursors;
  std::string metadata;

  std::string mailbox_lock() const;
  std::string gc_marker() const;

  bool operator==(const MessagePaths&) const = default;
};

// workspace.json: the workspace a mailbox belongs to.
struct WorkspaceMetadata {
  std::string workspace;
  bool operator==(const WorkspaceMetadata&) const = default;
};

std::string workspace_key(std::string_view workspace);
std::string legacy_workspace_key(std::string_view workspace);

MessagePaths message_paths_for_key(std::string_view state_dir, std::string_view key);

// The contents of a regular file of at most `cap` bytes, opened without
// following a symbolic link; none when it does not exist.
Result<std::optional<std::string>> read_bounded_regular_file(const std::string& path, std::string_view label,
                                                             uint64_t cap);

// <root>/workspace.json names `workspace` (paths compared by component).
Status verify_workspace_metadata(const std::string& root, std::string_view workspace);

// Makes the mailbox's directories and workspace.json exist and agree.
Status initialize_workspace_dir(const MessagePaths& mailbox, std::string_view workspace);

// The mailbox lock, waited for.
Result<FileLock> lock_mailbox(const MessagePaths& mailbox);

}  // namespace vorsa
