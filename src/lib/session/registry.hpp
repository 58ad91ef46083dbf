// The registry of sessions: the directory <state_dir>/sessions, one
// subdirectory per session named by its UUID (hyphenated lower case) and
// holding session.json. There is no index and no cache; every question is
// answered by listing the directory again.
//
// Nothing here takes a lock or changes a file. A caller that decides on a
// stable view (the start transaction's conflict test, a rename, forget)
// holds registry.lock around its listing and its write. Records are
// replaced by atomic rename, so each read sees one whole record; a session
// directory that vanishes while a listing runs is skipped. Anything else
// unexpected in the registry -- a stray file or link, a directory not named
// by a UUID, a corrupt or misplaced record -- fails the whole listing, so
// that no conflict test ever decides on a partial view.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

inline constexpr uint32_t kSessionSchemaVersion = 1;

// The largest session.json read. A record holds a command and an
// environment that passed through one exec, which takes a few MiB at most,
// and JSON spells a byte in six at most: a larger file is no record.
inline constexpr size_t kMaxRecordBytes = size_t{64} * 1024 * 1024;

// Reads and parses one session.json; only schema version 1 is accepted.
// Anything but a regular file, or one larger than kMaxRecordBytes, is
// refused before it is read, as read_regular_file says.
Result<SessionRecord> read_record(const std::string& path);

// The runtime root other than `paths`' own that session `id`'s record names
// by its socket path (the session was started with another runtime
// directory); none when it names this one or no root at all.
std::optional<std::string> other_runtime_root(const Paths& paths, const Uuid& id, const SessionRecord& record);

// The record of session `id`, proven to belong where it lies: its id, socket
// path and history path must be the ones of that session's directories.
Result<SessionRecord> read_session_record(const Paths& paths, const Uuid& id);

// The record of session `id` as it stands now, read under registry.lock so
// that no removal or rewrite is half-way; none when the session was removed.
// Other read failures under "re-read session {id}{purpose}".
// reread_session takes the lock (waiting for it); reread_session_locked is
// for a caller that holds it.
Result<std::optional<SessionRecord>> reread_session(const Paths& paths, const Uuid& id);
Result<std::optional<SessionRecord>> reread_session_locked(const Paths& paths, const Uuid& id,
                                                           std::string_view purpose = {});

// Replaces the record of a session whose state directory still exists.
// When the directory is gone (a concurrent forget, prune or rolled-back
// start removed the session), nothing is written and the result is false:
// writing would re-create the directory as a ghost session. The caller
// holds registry.lock, under which every removal of a session happens, so
// the directory cannot go between the check and the write.
Result<bool> rewrite_session_record(const Paths& paths, const SessionRecord& record);

// Every record, newest `created_at_ms` first (ties keep directory order).
// The first unexpected entry (in directory order) fails the whole listing
// (RegistryScan::first_failure).
Result<std::vector<SessionRecord>> list_records(const Paths& paths);

// The same walk, for views that show what they can: the readable records
// (sorted as above) and, for each unexpected entry, the error that would
// fail list_records, in directory order. Only a registry directory that
// cannot be read at all is an error here.
struct RegistryScan {
  std::vector<SessionRecord> records;
  std::vector<Error> failures;
  // The sessions among the failures whose session.json is there but cannot
  // be read or trusted, in directory order: only `vo forget {id} --force`
  // removes such a record.
  std::vector<Uuid> unreadable;
  // The runtime root the scan was made for, and the other roots that
  // records name, each once: sessions started with another runtime
  // directory, out of this one's reach.
  std::string runtime_dir;
  std::vector<std::string> other_runtime_dirs;

  // What to do about records of other runtime roots, when there are some.
  std::optional<std::string> remedy() const;
  // The first failure, followed by the remedy when there is one (only when
  // there are failures).
  Error first_failure() const;
  // Every failure, one line each after a count when there are several, and
  // the remedy once at the end (only when there are failures).
  Error all_failures() const;
};
Result<RegistryScan> scan_records(const Paths& paths);

// Exactly one record for what a user typed: a full id, an id prefix of at
// least 8 characters (letters in any case), a record's selector text
// "<workspace>:<tag>", or a workspace and tag split at the selector's last
// ':'. Without a selector: `workspace` (default ".") and `tag` (default
// "default"). The phase plays no part. "no matching session" when none
// matches, with a word on the 8-character minimum when the selector is a
// shorter run of hexadecimal digits.
Result<SessionRecord> resolve_record(const Paths& paths, const std::optional<std::string>& selector,
                                     const std::optional<std::string>& workspace,
                                     const std::optional<std::string>& tag);

// The newest record of `records` (a listing, newest first) that holds the
// canonical `workspace` (compared as paths) and `tag` (exact bytes), or null.
// Unlike a selection, several holders are no ambiguity: the start's conflict
// test and the quick-launch reuse look only at the newest of them.
const SessionRecord* newest_holding(const std::vector<SessionRecord>& records, std::string_view workspace,
                                    std::string_view tag);

// Only the environment keys that may be shown: the engines' home variables
// (log_engines.hpp; exact bytes, case-sensitive).
std::map<std::string, std::string> public_env_filter(const std::map<std::string, std::string>& env);

// A full copy of the record with its env reduced by public_env_filter.
SessionRecord public_session_record(const SessionRecord& record);

}  // namespace vorsa
