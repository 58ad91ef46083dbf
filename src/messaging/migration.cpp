/*
 * Builds a list of move, duplicate and merge steps from two mailbox directories, then carries the
 * list out. Planning validates the legacy files and gathers the message ids of both sides before
 * it turns to the cursors, because cursors are normalised against the ids that will exist
 * afterwards. Applying rereads what it is about to drop, since the plan may be out of date, and
 * collects the touched directories in a set that is fsynced after the last step. The first error
 * ends the run and leaves the steps already applied in place. Legacy cursor locks are drained at
 * the end, once the moved and merged cursors no longer claim them.
 */
#include "messaging/migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/file_status.hpp"
#include "messaging/mailbox_fs.hpp"
#include "messaging/messages.hpp"

namespace vorsa {

namespace {

// Paths in the order of their components ("a/b" before "a-c").
struct PathLess {
  // A plain string comparison would put "a-c" first, since '-' is 0x2d and '/' is 0x2f. By
  // components, "a" is a prefix of "a-c" and so sorts before it.
  bool operator()(const std::string& a, const std::string& b) const {
    const auto ca = path_components(a);
    const auto cb = path_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                        [](const PathComponent& x, const PathComponent& y) { return x.text < y.text; });
  }
};
using SyncSet = std::set<std::string, PathLess>;

// Declared ahead because the two functions call each other for nested objects.
bool same_members(const json::Value& a, const json::Value& b);

// Exact equality of two JSON values: a number keeps its kind, so the
// integer 1 differs from 1.0 and a changed file is never taken for a copy.
bool same_value(const json::Value& a, const json::Value& b) {
  // Past this test both values have one type, so each case reads just the fields that belong to
  // it.
  if (a.type != b.type) return false;
  switch (a.type) {
    case json::Type::null:
      return true;
    case json::Type::boolean:
      return a.boolean == b.boolean;
    case json::Type::number:
      if (a.num != b.num) return false;
      switch (a.num) {
        case json::Value::Num::unsigned_int:
          return a.u == b.u;
        case json::Value::Num::negative_int:
          return a.i == b.i;
        case json::Value::Num::floating:
          return a.d == b.d;
      }
      return false;
    case json::Type::string:
      return a.str == b.str;
    case json::Type::array:
      // The four-iterator form also yields false for arrays of different length. Unlike object
      // keys, the order of items counts.
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_value);
    case json::Type::object:
      return same_members(a, b);
  }
  return false;
}

// Objects compare as maps. An object with a repeated key is no document
// of ours and equals nothing.
bool same_members(const json::Value& a, const json::Value& b) {
  // Sorts pointers, so no member is copied and the parsed value keeps its own order.
  auto sorted = [](const json::Value& v) {
    std::vector<const json::Value::Member*> members;
    for (const auto& m : v.members) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* x, auto* y) { return x->key < y->key; });
    return members;
  };
  const auto ma = sorted(a);
  const auto mb = sorted(b);
  if (ma.size() != mb.size()) return false;
  for (size_t k = 0; k < ma.size(); ++k) {
    // Sorting has put repeated keys next to each other. With keys a, a on both sides, k = 1
    // returns false although the values may agree.
    if (k > 0 && ma[k]->key == ma[k - 1]->key) return false;
    if (k > 0 && mb[k]->key == mb[k - 1]->key) return false;
    if (ma[k]->key != mb[k]->key || !same_value(ma[k]->value, mb[k]->value)) return false;
  }
  return true;
}

// Goes by the name of the directory alone: "x/cursors/1.json" is a cursor, and a path without a
// parent is not. The steps of a plan don't record which kind of file they carry, so apply_step
// derives it from the source path.
bool is_cursor_file(const std::string& path) {
  auto parent = path_parent(path);
  return parent && path_file_name(*parent) == std::string_view("cursors");
}

std::string_view label_of(const std::string& path) { return is_cursor_file(path) ? kCursorLabel : kMessageLabel; }
uint64_t cap_of(const std::string& path) { return is_cursor_file(path) ? kCursorCap : kMessageFileCap; }

// The file name is kept, so a legacy file and its counterpart in the current mailbox are matched
// by name.
Result<std::string> same_name_in(const std::string& dir, const std::string& path) {
  auto name = path_file_name(path);
  if (!name) return Error(cat(shown(path), " has no file name"), ErrorKind::invalid_input);
  return path_join(dir, *name);
}

void add_parent(SyncSet& sync, const std::string& path) {
  if (auto parent = path_parent(path)) sync.insert(*parent);
}

// A name that is already gone counts as a failure too, because unlink then reports ENOENT.
Status unlink_or(const std::string& path, std::string_view context) {
  if (::unlink(path.c_str()) != 0) return Error::last_os(cat(context, " ", shown(path)));
  return ok();
}

Result<std::vector<MailboxMigration>> plan_messages(const MessagePaths& current, const MessagePaths& legacy,
                                                    std::string_view workspace) {
  std::vector<MailboxMigration> plan;
  for (const std::string& p : TRY(json_files(legacy.msgs))) {
    // The lambda catches the early returns of the inner TRYs, so a failed open and a failed load
    // get the same context below.
    auto valid = [&]() -> Status {
      TRY(load_open_message_file(std::move(TRY(open_message_file(p)).first), p, workspace));
      return ok();
    }();
    TRY(std::move(valid).context(cat("validate legacy mailbox message ", shown(p))));
    std::string d = TRY(same_name_in(current.msgs, p));
    // This only chooses the kind of step. A destination that appears later is caught by the link
    // in apply_step.
    if (!path_exists(d)) {
      plan.push_back(MigrationMove{p, std::move(d)});
    } else if (TRY(json_files_equal(p, d, kMessageLabel, kMessageFileCap))) {
      plan.push_back(MigrationDuplicate{p, std::move(d)});
    } else {
      // One collision rejects the whole plan, before any step has run.
      return Error(cat("mailbox message collision: ", shown(p), " and ", shown(d), " have different content"),
                   ErrorKind::already_exists);
    }
  }
  return plan;
}

// Unlike a message, a cursor that differs from its counterpart is no collision, because the two
// can be united.
Status plan_cursors(const MessagePaths& current, const MessagePaths& legacy, const std::set<Uuid>& retained,
                    std::vector<MailboxMigration>& plan) {
  for (const std::string& c : TRY(json_files(legacy.cursors))) {
    Cursor theirs = TRY(read_cursor_file(c).context(cat("validate legacy mailbox cursor ", shown(c))));
    std::string d = TRY(same_name_in(current.cursors, c));
    if (!path_exists(d)) {
      // Moved as it is, a watermark included: its next read normalises it.
      plan.push_back(MigrationMove{c, std::move(d)});
    } else if (TRY(json_files_equal(c, d, kCursorLabel, kCursorCap))) {
      plan.push_back(MigrationDuplicate{c, std::move(d)});
    } else {
      Cursor ours = TRY(read_cursor_file(d).context(cat("parse colliding cursor ", shown(d))));
      // Both sides are normalised against the same retained ids before they are united. With
      // exceptions {A, B} here and {B, C} in the legacy cursor, the result holds {A, B, C}.
      // Everything but the exceptions comes from the current cursor.
      Cursor merged = normalized(ours, retained);
      merged.exceptions.merge(normalized(theirs, retained).exceptions);
      plan.push_back(MigrationMergeCursor{c, std::move(d), std::move(merged)});
    }
  }
  return ok();
}

Status apply_step(const MailboxMigration& step, SyncSet& sync, const std::function<void()>& after_change) {
  if (const auto* move = std::get_if<MigrationMove>(&step)) {
    const std::string& s = move->source;
    const std::string& d = move->destination;
    // link fails with EEXIST instead of replacing a file, which rename would do silently. It also
    // needs both directories on one file system; otherwise the step fails here with the source
    // intact.
    if (::link(s.c_str(), d.c_str()) != 0) {
      if (errno != EEXIST) return Error::last_os(cat("migrate ", shown(s), " to ", shown(d)));
      // The destination appeared after planning. If it is equal, the step goes on as a duplicate
      // would, and after_change is not called because nothing has changed yet.
      if (!TRY(json_files_equal(s, d, label_of(s), cap_of(s)))) {
        return Error(cat("mailbox migration destination appeared with different content: ", shown(d)),
                     ErrorKind::already_exists);
      }
    } else {
      after_change();
    }
    // Comes after the link, so the content has a name at every moment.
    TRY(unlink_or(s, "remove migrated"));
    after_change();
    add_parent(sync, s);
    add_parent(sync, d);
    return ok();
  }
  if (const auto* dup = std::get_if<MigrationDuplicate>(&step)) {
    const std::string& s = dup->source;
    // The source is about to lose its name, so the equality found while planning is established
    // again first.
    if (!TRY(json_files_equal(s, dup->destination, label_of(s), cap_of(s)))) {
      return Error(cat("mailbox duplicate changed during migration: ", shown(s)), ErrorKind::already_exists);
    }
    TRY(unlink_or(s, "remove duplicate"));
    after_change();
    // Only the source directory lost an entry; the destination was merely read.
    add_parent(sync, s);
    return ok();
  }
  // The remaining alternative. A new kind of step needs its own branch above, or std::get throws
  // here.
  const auto& merge = std::get<MigrationMergeCursor>(step);
  // The union must be in place before the legacy cursor goes, or a stop between the two would lose
  // the legacy exceptions.
  TRY(write_cursor_file(merge.destination, merge.cursor));
  after_change();
  TRY(unlink_or(merge.source, "remove merged cursor"));
  after_change();
  add_parent(sync, merge.source);
  add_parent(sync, merge.destination);
  return ok();
}

// Removes the legacy cursor locks that guard no cursor and that nobody
// holds; a held one waits for a later merge.
Status drain_legacy_cursor_locks(const MessagePaths& legacy, const std::function<void()>& after_change) {
  bool removed = false;
  for (const Uuid& id : TRY(cursor_entry_ids(legacy.cursors))) {
    const std::string base = path_join(legacy.cursors, id.to_string());
    // A lock whose cursor still exists is in use by design and stays.
    if (path_exists(base + ".json")) continue;
    const std::string lock_path = base + ".lock";
    // Doesn't wait: a lock held elsewhere gives an empty result and is skipped.
    auto lock = TRY(try_cursor_lock(lock_path));
    if (!lock) continue;
    // The file is removed while `lock` is still held, as it lives to the end of this iteration. A
    // file already gone is not counted as a change.
    if (TRY(remove_if_present(lock_path).context(cat("remove drained legacy cursor lock ", shown(lock_path))))) {
      removed = true;
      after_change();
    }
  }
  if (removed) TRY(fsync_directory(legacy.cursors));
  return ok();
}

}  // namespace

Result<std::vector<std::string>> json_files(const std::string& dir) {
  std::vector<std::string> files;
  auto listing = TRY(DirListing::open_if_present(dir).context(cat("read ", shown(dir))));
  if (!listing) return files;
  for (;;) {
    auto name = TRY(listing->next());
    if (!name) break;
    if (!has_json_extension(*name)) continue;
    std::string path = path_join(dir, *name);
    // lstat judges a symbolic link as itself, so a link named "x.json" is refused even when it
    // points to a regular file. Names without the extension were skipped before this test.
    const struct stat st = TRY(lstat_path(path));
    if (!S_ISREG(st.st_mode)) {
      return Error(cat("refusing to migrate non-file mailbox entry ", shown(path)), ErrorKind::untrusted);
    }
    files.push_back(std::move(path));
  }
  // Directory order is arbitrary; sorting makes the plan the same on each run over the same files.
  std::sort(files.begin(), files.end(), PathLess{});
  return files;
}

// A missing file is an error and not a difference, so a caller can't mistake it for a collision.
// For example, {"a":1,"b":2} equals { "b":2, "a":1 } but not {"a":1.0,"b":2}.
Result<bool> json_files_equal(const std::string& a, const std::string& b, std::string_view label, uint64_t cap) {
  std::string texts[2];
  const std::string* paths[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    auto bytes = TRY(read_bounded_regular_file(*paths[k], label, cap));
    if (!bytes) {
      return Error(cat(label, " disappeared during migration: ", shown(*paths[k])), ErrorKind::not_found);
    }
    texts[k] = std::move(*bytes);
  }
  // Identical bytes are equal even when they are not valid JSON or repeat a key, which the
  // comparison below would reject.
  if (texts[0] == texts[1]) return true;
  auto va = json::parse(texts[0]);
  auto vb = json::parse(texts[1]);
  // Different texts of which one doesn't parse are unequal; this is no error.
  return va && vb && same_value(*va, *vb);
}

Result<std::vector<MailboxMigration>> plan_legacy_merge(const MessagePaths& current, const MessagePaths& legacy,
                                                        std::string_view workspace) {
  std::vector<MailboxMigration> plan = TRY(plan_messages(current, legacy, workspace));
  // Taken before anything moves: every message that exists once the merge
  // is done.
  std::set<Uuid> retained = TRY(retained_message_ids(current.msgs));
  retained.merge(TRY(retained_message_ids(legacy.msgs)));
  TRY(plan_cursors(current, legacy, retained, plan));
  return plan;
}

Status merge_legacy_mailbox(const MessagePaths& current, const MessagePaths& legacy, std::string_view workspace) {
  return detail::merge_legacy_mailbox(current, legacy, workspace, [] {});
}

namespace detail {

Status merge_legacy_mailbox(const MessagePaths& current, const MessagePaths& legacy, std::string_view workspace,
                            const std::function<void()>& after_change) {
  const std::vector<MailboxMigration> plan = TRY(plan_legacy_merge(current, legacy, workspace));
  SyncSet sync;
  // A failing step returns at once, skipping both the fsyncs and the lock drain.
  for (const MailboxMigration& step : plan) TRY(apply_step(step, sync, after_change));
  for (const std::string& dir : sync) TRY(fsync_directory(dir));
  // Must follow the steps: only then have the moved and merged cursors left their locks without a
  // cursor.
  return drain_legacy_cursor_locks(legacy, after_change);
}

}  // namespace detail

}  // namespace vorsa
