/*
 * Turns a reader's acknowledgements into JSON and back, and picks out the messages that reader has
 * not acknowledged. Loading goes from the bounded bytes of a file through parse_cursor to a
 * Cursor, and saving goes through cursor_json to an atomic write. Before a cursor is rewritten,
 * the ids from retained_message_ids are passed to normalized, so that listing has to be taken
 * after messages are removed, not before.
 */
#include "messaging/cursor.hpp"

#include <cerrno>

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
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

}  // namespace

Result<Cursor> parse_cursor(std::string_view text) { return kCursor.decode(TRY(json::parse(text))); }

bool Cursor::is_acked(const Uuid& id) const {
  // An id above the watermark counts only when it is listed in the exceptions; without a watermark
  // the exceptions alone decide.
  return (acked_through && id <= *acked_through) || exceptions.contains(id);
}

Cursor normalized(const Cursor& cursor, const std::set<Uuid>& retained) {
  Cursor out;
  out.exceptions = cursor.exceptions;
  if (cursor.acked_through) {
    // The set is ascending, so the first id above the watermark ends the walk. With watermark 5,
    // exceptions {1, 8} and retained {3, 5, 8}, the loop adds 3 and 5, the erase below drops 1,
    // and {3, 5, 8} remains.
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

// A failure while listing or opening ends the scan with an error instead of a shorter set: an id
// missing here would lose its acknowledgement in normalized.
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

Result<std::set<Uuid>> cursor_entry_ids(const std::string& cursors) {
  std::set<Uuid> ids;
  auto listing = TRY(DirListing::open_if_present(cursors).context(cat("read ", shown(cursors))));
  if (!listing) return ids;
  for (;;) {
    auto name = TRY(listing->next());
    if (!name) break;
    auto ext = file_extension(*name);
    if (ext != "json" && ext != "lock") continue;
    // The set folds a cursor and its lock into one id, so a caller visits each session once.
    if (auto id = stem_uuid(*name)) ids.insert(*id);
  }
  return ids;
}

Result<std::optional<FileLock>> try_cursor_lock(const std::string& path) {
  auto lock = FileLock::exclusive(path, true);
  if (lock) return std::optional<FileLock>(std::move(lock).value());
  // Contention becomes an empty optional inside a successful result, which lets a caller skip the
  // cursor; other failures stay errors.
  if (lock.error().kind() == ErrorKind::would_block || lock.error().is_os(EWOULDBLOCK)) {
    return std::optional<FileLock>();
  }
  return std::move(lock).error();
}

}  // namespace vorsa
