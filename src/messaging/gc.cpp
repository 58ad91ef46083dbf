/*
 * Keeps a mailbox within its limits by deleting messages and cleaning up the cursors of its
 * readers. A collection takes the mailbox lock, prunes by age and then by quota, works out from
 * the cursors who loses an unread message, and only then normalises or deletes those cursors. That
 * order matters, since each step reads what a later one discards. Pruning keeps a sorted list of
 * entries and a running byte total in step with the directory. maybe_gc puts a time limit in front
 * of the collection, and gc_in_passing drops its result.
 */
#include "messaging/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/cursor.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/messages.hpp"

namespace vorsa {

namespace {

Result<std::vector<MailboxEntry>> collect_entries(const MessagePaths& mailbox, std::string_view workspace,
                                                  bool age_pass) {
  // The whole list is built before the caller removes anything, so a file that cannot be opened,
  // or with the age pass cannot be loaded, ends the prune with every message still in place.
  std::vector<MailboxEntry> entries;
  auto listing = TRY(DirListing::open_if_present(mailbox.msgs).context(cat("read ", shown(mailbox.msgs))));
  if (!listing) return entries;
  for (;;) {
    auto name = TRY(listing->next());
    if (!name) break;
    if (!has_json_extension(*name)) continue;
    MailboxEntry entry;
    entry.path = path_join(mailbox.msgs, *name);
    auto [file, size] = TRY(open_message_file(entry.path));
    entry.size = size;
    if (age_pass) {
      // The message is read through the file already opened for its size, so both facts describe
      // the same file. Without the age pass created_at stays empty.
      entry.created_at = TRY(load_open_message_file(std::move(file), entry.path, workspace)).created_at;
    }
    entries.push_back(std::move(entry));
  }
  // One directory: path order is the order of the names, which for
  // version-7 ids is creation order.
  std::sort(entries.begin(), entries.end(),
            [](const MailboxEntry& a, const MailboxEntry& b) { return a.path < b.path; });
  return entries;
}

bool is_protected(const MailboxEntry& entry, const std::optional<std::string>& protected_path) {
  return protected_path && path_equal(entry.path, *protected_path);
}

// The message about to be removed, to tell who had not read it; a file that
// does not load as a message of this mailbox is removed all the same.
std::optional<MessageEnvelope> load_removed(const std::string& path, std::string_view workspace) {
  auto opened = open_message_file(path);
  if (!opened) return std::nullopt;
  auto message = load_open_message_file(std::move(opened->first), path, workspace);
  if (!message) return std::nullopt;
  return std::move(*message);
}

// Rewrites the cursor in normalised form when that changes it.
Status normalize_cursor_file(const std::string& path, const std::set<Uuid>& retained) {
  Cursor loaded = TRY(read_cursor_file(path));
  Cursor normal = normalized(loaded, retained);
  // Written only on a difference, because a rewrite renews the modification time that stale_at
  // measures. An ended session's cursor rewritten at every collection would keep looking fresh and
  // stay.
  if (normal != loaded) TRY(write_cursor_file(path, normal));
  return ok();
}

}  // namespace

bool message_expired(uint64_t created_at, uint64_t now) {
  // The first comparison keeps the unsigned subtraction from wrapping when the time stamp lies
  // ahead of the clock. The limit itself is still kept: for created_at 1000, a message survives at
  // now 605800 (age 604800) and expires at 605801.
  return now > created_at && now - created_at > kMessageMaxAgeSecs;
}

Result<bool> remove_mailbox_entry(std::vector<MailboxEntry>& entries, size_t index, uint64_t& total) {
  // This reference points into the vector, so the erase has to come after its last use. When the
  // deletion fails, the function returns before the list or the total has changed.
  const MailboxEntry& entry = entries[index];
  const bool removed = TRY(remove_if_present(entry.path).context(cat("remove mailbox message ", shown(entry.path))));
  // Clamped so that the unsigned total stops at zero instead of wrapping to a huge value, which
  // would make the quota loop go on deleting.
  total -= std::min(total, entry.size);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

Result<Pruned> prune_workspace_locked(const MessagePaths& mailbox, std::string_view workspace,
                                      const std::optional<std::string>& protected_path, bool age_pass) {
  std::vector<MailboxEntry> entries = TRY(collect_entries(mailbox, workspace, age_pass));
  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  Pruned pruned;
  // Loaded before its file goes, so that its readers can be told.
  auto remove_at = [&](size_t i) -> Status {
    std::optional<MessageEnvelope> message = load_removed(entries[i].path, workspace);
    // A file that was already gone has still left the list and the total, so the loops below make
    // progress, but it is not counted as removed by this run.
    if (!TRY(remove_mailbox_entry(entries, i, total))) return ok();
    ++pruned.report.removed;
    if (message) pruned.removed.push_back(std::move(*message));
    return ok();
  };

  if (age_pass) {
    const uint64_t now = now_ms() / 1000;
    // The index moves on only past a kept entry: removing entry i shifts the next one into its
    // place. The reference e is invalid after remove_at and must not be used there.
    for (size_t i = 0; i < entries.size();) {
      const MailboxEntry& e = entries[i];
      const bool expired = !is_protected(e, protected_path) && e.created_at && message_expired(*e.created_at, now);
      if (!expired) {
        ++i;
        continue;
      }
      TRY(remove_at(i));
    }
  }

  // Runs after the age pass, so expired messages do not use up the quota. Being exactly at a limit
  // is allowed: 1002 small messages lose the two oldest and stop at 1000. Each round drops one
  // entry, so the loop ends.
  while (entries.size() > kMaxMessages || total > kMaxMailboxBytes) {
    auto oldest = std::find_if(entries.begin(), entries.end(),
                               [&](const MailboxEntry& e) { return !is_protected(e, protected_path); });
    // The entries are in path order, so the first unprotected one is the oldest. Finding none
    // means that only the protected message is left and that it exceeds the limits by itself.
    if (oldest == entries.end()) {
      return Error(
          cat("mailbox quota cannot retain the protected message (", entries.size(), " messages, ", total, " bytes)"),
          ErrorKind::invalid_input);
    }
    TRY(remove_at(static_cast<size_t>(oldest - entries.begin())));
  }

  // One directory sync covers all the deletions of this run, and is skipped when nothing was
  // deleted.
  if (pruned.report.removed > 0) TRY(fsync_directory(mailbox.msgs));
  pruned.report.remaining = entries.size();
  return pruned;
}

UnreadLoss unread_loss(const MessagePaths& mailbox, std::string_view workspace,
                       const std::vector<SessionRecord>& records, const std::vector<MessageEnvelope>& removed) {
  UnreadLoss loss;
  if (removed.empty()) return loss;
  std::vector<const SessionRecord*> readers;
  for (const SessionRecord& r : records) {
    if (path_equal(r.workspace, workspace)) readers.push_back(&r);
  }
  // Each reader's cursor is read at most once, however many messages were removed; a missing or
  // unreadable one is remembered as the empty cursor.
  std::map<Uuid, Cursor> cursors;
  auto acked = [&](const Uuid& reader, const Uuid& message) {
    auto it = cursors.find(reader);
    if (it == cursors.end()) {
      auto read = read_cursor_file(path_join(mailbox.cursors, reader.to_string() + ".json"));
      it = cursors.emplace(reader, read ? std::move(*read) : Cursor{}).first;
    }
    return it->second.is_acked(message);
  };
  for (const MessageEnvelope& m : removed) {
    // Holding tags in a set counts a message once per tag, even when several sessions share it. If
    // a broadcast is unread by a and b, and a second message is unread by a, the result is 2
    // messages with a: 2 and b: 1.
    std::set<std::string> unread_by;
    bool addressed = false;
    for (const SessionRecord* r : readers) {
      if (!addressed_to(m, r->id, r->tag, r->engine)) continue;
      addressed = true;
      if (!acked(r->id, m.id)) unread_by.insert(r->tag);
    }
    // No record matched this tagged message. If it names a session id, that session's cursor may
    // still show it as acknowledged; without an id there is no cursor to ask, so it counts as
    // unread.
    if (const auto* to = std::get_if<TagRecipient>(&m.to); to && !addressed) {
      if (!to->session_id || !acked(*to->session_id, m.id)) unread_by.insert(to->tag);
    }
    if (unread_by.empty()) continue;
    ++loss.messages;
    for (const std::string& tag : unread_by) ++loss.readers[tag];
  }
  return loss;
}

Result<GcReport> gc_workspace(const Paths& paths, std::string_view workspace) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  // The lock lives until the function returns, which keeps the message set fixed from the prune to
  // the last cursor.
  FileLock mailbox_lock = TRY(lock_mailbox(mailbox));
  // A writer killed while it replaced a message, a cursor or the metadata
  // left its temporary file behind, which no listing of messages or
  // cursors looks at.
  for (const std::string* dir : {&mailbox.msgs, &mailbox.cursors, &mailbox.root}) remove_stale_temporaries(*dir);
  Pruned pruned = TRY(prune_workspace_locked(mailbox, workspace, std::nullopt, true));

  const std::vector<SessionRecord> records = TRY(list_records(paths));
  // Before the cursors are normalised: that drops the acknowledgements of
  // the messages just removed.
  pruned.report.removed_unread = unread_loss(mailbox, workspace, records, pruned.removed).messages;
  std::set<Uuid> live;
  for (const SessionRecord& r : records) {
    if (path_equal(r.workspace, workspace)) live.insert(r.id);
  }
  const uint64_t now = now_ms() / 1000;
  // Listed after the prune, so that the ids just removed are absent and their acknowledgements are
  // dropped from the cursors.
  const std::set<Uuid> retained = TRY(retained_message_ids(mailbox.msgs));

  bool deleted = false;
  for (const Uuid& id : TRY(cursor_entry_ids(mailbox.cursors))) {
    const std::string base = path_join(mailbox.cursors, id.to_string());
    const std::string cursor = base + ".json";
    const std::string lock = base + ".lock";
    // Held until the end of this round, so the checks below and the rewrite or removal they lead
    // to see the same cursor.
    auto held = TRY(try_cursor_lock(lock));
    if (!held) continue;  // busy: looked at again by the next collection
    const bool has_cursor = TRY(stat_entry(cursor)).has_value();
    const bool is_live = live.contains(id);
    // A cursor is normalised when its session has a record here or when it changed recently;
    // otherwise it goes together with its lock. A lock without a cursor goes only when it is stale
    // and its session has no record. The age is not looked up for a live session.
    if (has_cursor && (is_live || !TRY(stale_at(cursor, now)))) {
      TRY(normalize_cursor_file(cursor, retained));
    } else if (has_cursor) {
      // The cursor goes before its lock: if the second removal fails, a lone lock remains, which
      // the last branch can collect in a later run.
      deleted |= TRY(remove_if_present(cursor).context(cat("remove stale cursor ", shown(cursor))));
      deleted |= TRY(remove_if_present(lock).context(cat("remove stale cursor lock ", shown(lock))));
    } else if (!is_live && TRY(stale_at(lock, now))) {
      deleted |= TRY(remove_if_present(lock).context(cat("remove orphan cursor lock ", shown(lock))));
    }
  }
  if (deleted) TRY(fsync_directory(mailbox.cursors));
  return pruned.report;
}

Status maybe_gc(const Paths& paths, std::string_view workspace) {
  const MessagePaths mailbox = TRY(ensure_workspace(paths, workspace));
  const std::string marker = mailbox.gc_marker();
  if (const auto st = stat_path(marker)) {
    // The sign is tested apart from the limit below, as a negative age would also be at most 300.
    // Seconds are truncated, so an age of 300.9 still skips the collection and 301 starts one.
    const auto elapsed = std::chrono::system_clock::now() - file_time(st->st_mtim);
    // A marker from the future proves nothing: collect.
    if (elapsed >= elapsed.zero() &&
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= static_cast<int64_t>(kGcIntervalSecs)) {
      return ok();
    }
  }
  // The marker is renewed only after a successful collection, so a failed one is tried again at
  // the next call.
  TRY(gc_workspace(paths, workspace));
  // The marker is only a rate limiter: failing to write it costs one more
  // collection, nothing else.
  if (auto file = open_file(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666)) {
    (void)write_all(file->get(), std::to_string(now_ms() / 1000));
  }
  return ok();
}

void gc_in_passing(const Paths& paths, std::string_view workspace) {
  (void)maybe_gc(paths, workspace);  // see the declaration
}

Result<bool> stale_at(const std::string& path, uint64_t now) {
  const auto st = TRY(stat_entry(path).context(cat("inspect ", shown(path))));
  if (!st) return false;
  // In whole seconds, as `now` is; a time before the epoch counts as it.
  const uint64_t modified = file_time_ms(st->st_mtim).value_or(0) / 1000;
  // A modification time ahead of now gives age 0 instead of a wrapped difference. The comparison
  // below is strict: an age of 2592000 is not yet stale, 2592001 is.
  const uint64_t age = now > modified ? now - modified : 0;
  return age > kCursorStaleSecs;
}

}  // namespace vorsa
