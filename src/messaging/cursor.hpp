// A reader's acknowledgements in a mailbox.
//
// Cursor file cursors/<consumer session id>.json, replaced whole by the
// atomic JSON writer (temporary file, fsync, rename, directory fsync); keys
// sorted, pretty-printed, one final newline:
//
//   acked_through   UUID, optional      a watermark of the older format:
//                                       every id up to it is acknowledged
//   exceptions      [UUID], optional    ids acknowledged one by one,
//                                       ascending, left out when empty
//
// The empty cursor is {}. Reading skips unknown keys, takes a null
// watermark as absent and a repeated id once. Every cursor this code writes
// is normalised against the ids whose message files exist: the watermark is
// turned into explicit ids and ids of removed messages are dropped.
//
// The cursor changes only under its lock cursors/<id>.lock, taken inside
// the mailbox lock (lock order in mailbox_store.hpp): message files are
// removed only under the mailbox lock, so the set of retained ids cannot
// change while a cursor is normalised.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/fs/file_lock.hpp"
#include "messaging/envelope.hpp"
#include "messaging/identity.hpp"

namespace vorsa {

struct Cursor {
  std::optional<Uuid> acked_through;
  std::set<Uuid> exceptions;

  bool is_acked(const Uuid& id) const;
  bool operator==(const Cursor&) const = default;
};

// The cursor without its watermark and with only ids of `retained`.
Cursor normalized(const Cursor& cursor, const std::set<Uuid>& retained);

// The bytes of a cursor file; errors are ErrorKind::decode.
Result<Cursor> parse_cursor(std::string_view text);

// The cursor at `path`; the empty cursor when there is no file.
Result<Cursor> read_cursor_file(const std::string& path);
Status write_cursor_file(const std::string& path, const Cursor& cursor);
nlohmann::json cursor_json(const Cursor& cursor);

// The ids of the message files in a `msgs` directory. Every file with the
// extension "json" must open as a message file; stems that are not UUIDs
// are passed over.
Result<std::set<Uuid>> retained_message_ids(const std::string& msgs);

// The messages of a listing, in its order, that are addressed to the
// consumer and not acknowledged by its cursor.
std::vector<MessageEnvelope> unread_messages(const std::vector<MessageEnvelope>& messages,
                                             const MessageConsumer& consumer, const Cursor& cursor);

// The ids named by the "<uuid>.json" and "<uuid>.lock" entries of a cursors
// directory.
Result<std::set<Uuid>> cursor_entry_ids(const std::string& cursors);

// The cursor lock, or none when another holder has it.
Result<std::optional<FileLock>> try_cursor_lock(const std::string& path);

}  // namespace vorsa
