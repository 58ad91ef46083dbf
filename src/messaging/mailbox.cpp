/*
 * Every operation here begins with ensure_workspace, which creates, verifies or migrates the
 * mailbox under the migration lock and gives that lock up on return. Cursor work then goes through
 * lock_and_read, which takes the mailbox lock and the consumer's cursor lock and hands both back,
 * so that the caller's write happens before either is released. Reading and listing messages take
 * no lock of their own after that. unread_for combines the two paths, cursor first and messages
 * second.
 */
#include "messaging/mailbox.hpp"

#include <cstdio>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/messages.hpp"
#include "messaging/migration.hpp"

namespace vorsa {

namespace {

// The lock file lies beside the mailbox roots, not inside one, so it can be held before the root
// exists and stays put while a legacy directory is renamed.
std::string migration_lock_path(const Paths& paths, std::string_view key) {
  return cat(paths.messages_dir(), "/.", key, ".migration.lock");
}

struct CursorFiles {
  std::string json;
  std::string lock;
};

CursorFiles cursor_files(const MessagePaths& mailbox, const Uuid& consumer) {
  const std::string base = path_join(mailbox.cursors, consumer.to_string());
  return {base + ".json", base + ".lock"};
}

// The locked read-normalise step that read_cursor and ack_messages share.
// The locks are returned so that the caller's write happens under them.
struct LockedCursor {
  // Members are destroyed in reverse order, so the cursor lock is released before the mailbox
  // lock; keep this declaration order.
  FileLock mailbox_lock;
  FileLock cursor_lock;
  std::string path;
  Cursor loaded;
  Cursor normal;
  std::set<Uuid> retained;
};

// Call this with no mailbox lock held, because ensure_workspace may have to wait for that lock
// itself while merging.
Result<LockedCursor> lock_and_read(const Paths& paths, std::string_view workspace, const Uuid& consumer) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  FileLock mailbox_lock = TRY(lock_mailbox(mailbox));
  const CursorFiles files = cursor_files(mailbox, consumer);
  FileLock cursor_lock = TRY(FileLock::exclusive(files.lock, false));
  Cursor loaded = TRY(read_cursor_file(files.json));
  // Listed under the mailbox lock, so no writer of msgs/ can add or remove a message between this
  // listing and the caller's cursor write.
  std::set<Uuid> retained = TRY(retained_message_ids(mailbox.msgs));
  Cursor normal = normalized(loaded, retained);
  return LockedCursor{std::move(mailbox_lock), std::move(cursor_lock), files.json,
                      std::move(loaded),       std::move(normal),      std::move(retained)};
}

}  // namespace

Result<MessagePaths> ensure_workspace(const Paths& paths, std::string_view workspace) {
  // workspace.json holds the path as text: a path that is not UTF-8 cannot
  // have a mailbox.
  TRY(os_to_utf8(workspace, "workspace path"));
  TRY(ensure_private_dir(paths.messages_dir()));
  const std::string key = workspace_key(workspace);
  MessagePaths current = message_paths_for_key(paths.state_dir, key);
  const MessagePaths legacy = message_paths_for_key(paths.state_dir, legacy_workspace_key(workspace));
  const bool distinct = legacy.root != current.root;

  // Taken before the first look at either root: of two processes starting together, the second
  // waits and then sees the finished result of the first, instead of both deciding to rename.
  FileLock migration = TRY(FileLock::exclusive(migration_lock_path(paths, key), false));

  if (!path_exists(current.root) && distinct && path_exists(legacy.root)) {
    // Legacy only: the whole mailbox moves under its new name. Its lock is
    // taken under the old path and travels with the directory.
    {
      FileLock legacy_lock = TRY(lock_mailbox(legacy));
      // Checked before the rename, so a directory whose metadata names another workspace stays
      // where it is.
      TRY(verify_workspace_metadata(legacy.root, workspace));
      if (::rename(legacy.root.c_str(), current.root.c_str()) != 0) {
        return Error::last_os(cat("migrate legacy mailbox ", shown(legacy.root), " to ", shown(current.root)));
      }
    }
    TRY(initialize_workspace_dir(current, workspace));
    return current;
  }

  // The current root must exist before the merge below, since its mailbox lock is a file inside
  // it.
  TRY(initialize_workspace_dir(current, workspace));
  if (distinct && path_exists(legacy.root)) {
    FileLock current_lock = TRY(lock_mailbox(current));
    FileLock legacy_lock = TRY(lock_mailbox(legacy));
    TRY(verify_workspace_metadata(current.root, workspace));
    TRY(verify_workspace_metadata(legacy.root, workspace));
    // A legacy mailbox may lack either subdirectory; both are made so that the merge finds them.
    TRY(ensure_private_dir(legacy.msgs));
    TRY(ensure_private_dir(legacy.cursors));
    TRY(merge_legacy_mailbox(current, legacy, workspace));
  }  // the legacy lock is released first, then the current one
  TRY(initialize_workspace_dir(current, workspace));
  return current;
}

Result<MessageEnvelope> read_message(const Paths& paths, std::string_view workspace, const Uuid& id) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  const std::string path = message_path(mailbox, id);
  // The lambda catches the early return of the inner TRY, so a failed open and a failed load both
  // receive the context added below.
  auto loaded = [&]() -> Result<MessageEnvelope> {
    return load_open_message_file(std::move(TRY(open_message_file(path)).first), path, workspace);
  }();
  return std::move(loaded).context(cat("read mailbox message ", id.to_string()));
}

Result<std::vector<MessageEnvelope>> list_messages(const Paths& paths, std::string_view workspace) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  return load_message_files(TRY(message_files(mailbox.msgs)), workspace);
}

Result<Cursor> read_cursor(const Paths& paths, std::string_view workspace, const Uuid& consumer) {
  LockedCursor c = TRY(lock_and_read(paths, workspace, consumer));
  if (c.normal != c.loaded) TRY(write_cursor_file(c.path, c.normal));
  return std::move(c.normal);
}

Status ack_messages(const Paths& paths, std::string_view workspace, const Uuid& consumer,
                    const std::vector<Uuid>& ids) {
  LockedCursor c = TRY(lock_and_read(paths, workspace, consumer));
  for (const Uuid& id : ids) {
    // An id without a retained message file is passed over without an error: with ids {A, B} and
    // only A on disk, at most A is added and the call still succeeds.
    if (c.retained.contains(id) && !c.normal.is_acked(id)) c.normal.exceptions.insert(id);
  }
  return write_cursor_file(c.path, c.normal);
}

Result<std::vector<MessageEnvelope>> unread_for(const Paths& paths, std::string_view workspace,
                                                const MessageConsumer& consumer) {
  // The locks taken by read_cursor are gone once it returns, so a message acknowledged between
  // these two calls can still be returned as unread.
  const Cursor cursor = TRY(read_cursor(paths, workspace, consumer.session_id));
  return unread_messages(TRY(list_messages(paths, workspace)), consumer, cursor);
}

}  // namespace vorsa
