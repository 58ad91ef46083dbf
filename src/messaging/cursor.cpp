#include "messaging/cursor.hpp"

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/sys/dir.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/mailbox_json.hpp"
#include "messaging/mailbox_store.hpp"
#include "messaging/messages.hpp"

namespace vorsa {

namespace {

constexpr json::Field<Cursor> kCursorFields[] = {
    json::field<&Cursor::acked_through>("acked_through"),
    field_unless_initial<&Cursor::exceptions, UuidSetCodec>("exceptions"),
};
constexpr json::Record kCursor("struct Cursor", kCursorFields, json::Unknown::skip);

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
  FileLock mailbox_lock;
  FileLock cursor_lock;
  std::string path;
  Cursor loaded;
  Cursor normal;
  std::set<Uuid> retained;
};

Result<LockedCursor> lock_and_read(const Paths& paths, std::string_view workspace, const Uuid& consumer) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  FileLock mailbox_lock = TRY(lock_mailbox(mailbox));
  const CursorFiles files = cursor_files(mailbox, consumer);
  FileLock cursor_lock = TRY(FileLock::exclusive(files.lock, false));
  Cursor loaded = TRY(read_cursor_file(files.json));
  std::set<Uuid> retained = TRY(retained_message_ids(mailbox.msgs));
  Cursor normal = normalized(loaded, retained);
  return LockedCursor{std::move(mailbox_lock), std::move(cursor_lock), files.json,
                      std::move(loaded),       std::move(normal),      std::move(retained)};
}

}  // namespace

Result<Cursor> parse_cursor(std::string_view text) { return kCursor.decode(TRY(json::parse(text))); }

bool Cursor::is_acked(const Uuid& id) const {
  return (acked_through && id <= *acked_through) || exceptions.contains(id);
}

Cursor normalized(const Cursor& cursor, const std::set<Uuid>& retained) {
  Cursor out;
  out.exceptions = cursor.exceptions;
  if (cursor.acked_through) {
    for (const Uuid& id : retained) {
      if (id > *cursor.acked_through) break;
      out.exceptions.insert(id);
    }
  }
  std::erase_if(out.exceptions, [&](const Uuid& id) { return !retained.contains(id); });
  return out;
}

Result<Cursor> read_cursor_file(const std::string& path) {
  auto bytes = TRY(read_bounded_regular_file(path, kCursorLabel, kCursorCap));
  if (!bytes) return Cursor{};
  return parse_cursor(*bytes).context(cat("parse mailbox cursor ", shown(path)));
}

nlohmann::json cursor_json(const Cursor& cursor) { return kCursor.write<nlohmann::json>(cursor); }

Status write_cursor_file(const std::string& path, const Cursor& cursor) {
  return atomic_write_json_value(path, cursor_json(cursor));
}

Result<std::set<Uuid>> retained_message_ids(const std::string& msgs) {
  std::set<Uuid> ids;
  auto listing = TRY(DirListing::open_if_present(msgs).context(cat("read ", shown(msgs))));
  if (!listing) return ids;
  for (;;) {
    auto name = TRY(listing->next().context(cat("enumerate ", shown(msgs))));
    if (!name) break;
    if (!has_json_extension(*name)) continue;
    // Opened to prove it is a message file within the cap; not read.
    TRY(open_message_file(path_join(msgs, *name)));
    if (auto id = json_file_uuid(*name)) ids.insert(*id);
  }
  return ids;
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
    if (c.retained.contains(id) && !c.normal.is_acked(id)) c.normal.exceptions.insert(id);
  }
  return write_cursor_file(c.path, c.normal);
}

std::vector<MessageEnvelope> unread_messages(const std::vector<MessageEnvelope>& messages,
                                             const MessageConsumer& consumer, const Cursor& cursor) {
  std::vector<MessageEnvelope> out;
  for (const auto& m : messages) {
    if (addressed_to(m, consumer.session_id, consumer.tag, consumer.engine) && !cursor.is_acked(m.id)) {
      out.push_back(m);
    }
  }
  return out;
}

Result<std::vector<MessageEnvelope>> unread_for(const Paths& paths, std::string_view workspace,
                                                const MessageConsumer& consumer) {
  const Cursor cursor = TRY(read_cursor(paths, workspace, consumer.session_id));
  return unread_messages(TRY(list_messages(paths, workspace)), consumer, cursor);
}

}  // namespace vorsa
