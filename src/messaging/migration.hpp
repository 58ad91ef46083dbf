// Merging a mailbox of the older layout into the workspace's current one.
//
// The merge plans every step first and checks every file while planning,
// so a conflict leaves both mailboxes untouched. Then it applies the steps
// in plan order -- message files first, then cursors, each in ascending
// path order:
//   Move        nothing at the destination: hard-link the legacy file
//               there (never replacing a file), then unlink the legacy name;
//   Duplicate   an equal document is there already: unlink the legacy file;
//   MergeCursor the consumer has a different cursor there: write the union
//               of both (normalised) atomically, then unlink the legacy one.
// Every step rechecks its destination, and the plan is rebuilt from the
// files on every run, so a merge cut off between any two system calls is
// finished by the next one: a file linked but not yet unlinked is then a
// Duplicate, a cursor written but not yet unlinked merges to the same
// result. The touched directories are fsynced once at the end. Last, the
// legacy cursor locks that have no cursor and that nobody holds are removed.
//
// Two files are equal when their bytes are, or when both parse as JSON
// documents that are equal: white space and the order of object keys do not
// matter, but a number keeps its kind (1 is not 1.0).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "messaging/cursor.hpp"
#include "messaging/mailbox_store.hpp"

namespace vorsa {

struct MigrationMove {
  std::string source;
  std::string destination;
};
struct MigrationDuplicate {
  std::string source;
  std::string destination;
};
struct MigrationMergeCursor {
  std::string source;
  std::string destination;
  Cursor cursor;
};
using MailboxMigration = std::variant<MigrationMove, MigrationDuplicate, MigrationMergeCursor>;

// Called by ensure_workspace with the migration lock and both mailbox locks
// held, both workspace.json verified and the legacy directories present.
Status merge_legacy_mailbox(const MessagePaths& current, const MessagePaths& legacy, std::string_view workspace);

// The plan alone; nothing is changed.
Result<std::vector<MailboxMigration>> plan_legacy_merge(const MessagePaths& current, const MessagePaths& legacy,
                                                        std::string_view workspace);

// The regular ".json" files of a directory, sorted; none when it is missing.
Result<std::vector<std::string>> json_files(const std::string& dir);

// Whether the two files hold the same JSON document (see above).
Result<bool> json_files_equal(const std::string& a, const std::string& b, std::string_view label, uint64_t cap);

namespace detail {
// The merge, calling `after_change` after every change it makes to the file
// system (a link, an unlink, a cursor write), for tests that cut it off
// there.
Status merge_legacy_mailbox(const MessagePaths& current, const MessagePaths& legacy, std::string_view workspace,
                            const std::function<void()>& after_change);
}  // namespace detail

}  // namespace vorsa
