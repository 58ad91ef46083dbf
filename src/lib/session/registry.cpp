/*
 * Reads session records from disk, checks them, and picks the one a caller means. One walk over
 * the sessions directory, scan_records, splits the entries into usable records and failures;
 * list_records turns a single failure into an error, and resolve_record selects from that strict
 * list. A record passes read_record (file type, size, JSON, schema) and then check_placement (is
 * it where its content says), except in reread_session_locked, which stops after the first.
 * Rewriting a record relies on the caller holding the registry lock, while reread_session takes
 * that lock itself.
 */
#include "lib/session/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// Shared by the match in resolve_record and by the hint for short input, so both agree on the
// limit: 7 digits earn the hint, 8 are matched.
constexpr size_t kMinPrefix = 8;

// `hint`, when given, follows the refusal after "; ".
Error no_match(std::string_view hint = {}) {
  // The kind not_found sets this apart from an ambiguous selector, which decide reports as
  // invalid_input.
  return Error(cat("no matching session", hint.empty() ? "" : "; ", hint), ErrorKind::not_found);
}

// What a user typed as the start of an id, too short to be taken as one:
// hexadecimal digits only (an id's first hyphen comes after 8 of them).
bool short_id_prefix(std::string_view lowered) {
  // The empty check is needed because all_of is true for an empty range. "1a2b" counts as a short
  // id, "proj" does not, since its letters are not hexadecimal.
  return !lowered.empty() && lowered.size() < kMinPrefix &&
         std::all_of(lowered.begin(), lowered.end(), is_ascii_lower_hex);
}

// The one test of who holds a workspace and tag, used by both the selection and newest_holding, so
// the two cannot disagree about a match.
bool holds(const SessionRecord& r, std::string_view workspace, std::string_view tag) {
  return path_equal(r.workspace, workspace) && r.tag == tag;
}

std::vector<SessionRecord> with_workspace_and_tag(const std::vector<SessionRecord>& records,
                                                  const std::string& workspace, std::string_view tag) {
  std::vector<SessionRecord> out;
  for (const auto& r : records) {
    if (holds(r, workspace, tag)) out.push_back(r);
  }
  return out;
}

// Several matches are refused, never settled by age. The vector is taken by value so that the
// single match can be moved out of it.
Result<SessionRecord> decide(std::vector<SessionRecord> candidates) {
  if (candidates.empty()) return no_match();
  if (candidates.size() > 1) return Error("selector is ambiguous; use a longer UUID", ErrorKind::invalid_input);
  return std::move(candidates.front());
}

}  // namespace

Result<SessionRecord> read_record(const std::string& path) {
  // Every listing reads every record: anything but a regular file (a FIFO,
  // a link to /dev/zero) and a file too large for a record (a huge sparse
  // one) are refused by their status, before they stall or slow them all.
  auto text = read_regular_file(path, kMaxRecordBytes);
  if (!text) return std::move(text).error().context(cat("read ", lossy_utf8(path)));
  SessionRecord record = TRY(read_json_text<SessionRecord>(*text).context(cat("parse ", lossy_utf8(path))));
  // The version is looked at only after the whole record has parsed, so a file that does not fit
  // SessionRecord fails with the "parse" context and not with this message.
  if (record.schema_version != kSessionSchemaVersion) {
    return Error(cat("unsupported session schema ", record.schema_version), ErrorKind::decode);
  }
  return record;
}

namespace {

// The runtime root that a record names when its socket lies where another
// root keeps session `id`'s: "<root>/sessions/<id>/control.sock".
std::optional<std::string> runtime_root_named(const SessionRecord& record, const Uuid& id) {
  const std::string& socket = record.socket_path;
  // Peels the path from its end, one component at a time: for session X,
  // "/run/a/sessions/X/control.sock" yields "/run/a". A mismatch at any step means that no root is
  // named. Only the text of the path is examined, so the root need not exist.
  if (path_file_name(socket) != "control.sock") return std::nullopt;
  const std::optional<std::string> session_dir = path_parent(socket);
  if (!session_dir || path_file_name(*session_dir) != id.to_string()) return std::nullopt;
  const std::optional<std::string> sessions = path_parent(*session_dir);
  if (!sessions || path_file_name(*sessions) != "sessions") return std::nullopt;
  std::optional<std::string> root = path_parent(*sessions);
  if (!root || root->empty()) return std::nullopt;
  return root;
}

// Whether the record lies where it belongs: its id, socket path and history
// path are the ones of session `id`'s directories.
Status check_placement(const Paths& paths, const Uuid& id, const SessionRecord& record) {
  const std::string shown = lossy_utf8(paths.record(id));
  // The id is compared first, so a session directory copied under a new name is reported by its
  // wrong id and not by the paths that differ as a consequence.
  if (record.id != id) {
    return Error(cat("session record ", shown, " contains id ", record.id.to_string(), ", expected directory id ",
                     id.to_string()),
                 ErrorKind::untrusted);
  }
  const std::string socket = paths.socket(id);
  // The expected socket depends on the runtime directory in use, so an intact record of a session
  // started under another one fails here too; note_misplaced then tells that case from the rest.
  if (!path_equal(record.socket_path, socket)) {
    return Error(cat("session record ", shown, " contains socket path ", lossy_utf8(record.socket_path), ", expected ",
                     lossy_utf8(socket)),
                 ErrorKind::untrusted);
  }
  const std::string history = path_join(paths.state_session(id), "history.bin");
  if (!path_equal(record.history_path, history)) {
    return Error(cat("session record ", shown, " contains history path ", lossy_utf8(record.history_path),
                     ", expected ", lossy_utf8(history)),
                 ErrorKind::untrusted);
  }
  return ok();
}

}  // namespace

std::optional<std::string> other_runtime_root(const Paths& paths, const Uuid& id, const SessionRecord& record) {
  // Only the socket path is consulted. The record's own id and history path may still be wrong
  // when a root is returned.
  std::optional<std::string> root = runtime_root_named(record, id);
  if (root && path_equal(*root, paths.runtime_dir)) return std::nullopt;
  return root;
}

Result<SessionRecord> read_session_record(const Paths& paths, const Uuid& id) {
  SessionRecord record = TRY(read_record(paths.record(id)));
  TRY(check_placement(paths, id, record));
  return record;
}

std::optional<std::string> RegistryScan::remedy() const {
  if (other_runtime_dirs.empty()) return std::nullopt;
  // In byte order, whatever order the directory listed them in.
  std::vector<std::string> sorted = other_runtime_dirs;
  std::sort(sorted.begin(), sorted.end());
  std::string dirs;
  // Joins the names as prose: two give "a or b", three give "a, b or c".
  for (size_t i = 0; i < sorted.size(); ++i) {
    dirs += cat(i == 0 ? "" : i + 1 == sorted.size() ? " or " : ", ", lossy_utf8(sorted[i]));
  }
  return cat("sessions of this state directory were started with the runtime directory ", dirs, ", not ",
             lossy_utf8(runtime_dir), "; set VORSA_RUNTIME_DIR to ",
             sorted.size() == 1 ? "it" : "the one a session names", " to reach them");
}

Error RegistryScan::first_failure() const {
  const std::optional<std::string> fix = remedy();
  // Needs at least one failure, as front() on an empty vector is undefined.
  if (!fix) return failures.front();
  return Error::composite({failures.front(), Error(*fix)});
}

Error RegistryScan::all_failures() const {
  // A lone failure keeps its own wording, without a count above it.
  if (failures.size() == 1) return first_failure();
  // One line each: a registry full of records placed elsewhere would make
  // one line of kilobytes.
  std::string text = cat(failures.size(), " session registry entries cannot be read:");
  for (const Error& failure : failures) text += cat("\n  ", failure.to_string());
  if (const std::optional<std::string> fix = remedy()) text += cat("\n", *fix);
  // One error can carry one kind, so a mixed set takes that of the first failure in directory
  // order.
  return Error(std::move(text), failures.front().kind());
}

Result<std::optional<SessionRecord>> reread_session(const Paths& paths, const Uuid& id) {
  // The lock is a local, so it stays held until the read has finished and the function returns.
  FileLock lock = TRY(FileLock::exclusive(paths.registry_lock(), false));
  return reread_session_locked(paths, id);
}

Result<std::optional<SessionRecord>> reread_session_locked(const Paths& paths, const Uuid& id,
                                                           std::string_view purpose) {
  // Placement is not checked here, unlike in read_session_record. A caller that depends on the
  // paths inside the record must check them itself.
  auto record = read_record(paths.record(id));
  if (!record) {
    // A missing record is a success holding an empty optional, so callers have to test both the
    // result and the optional inside it.
    if (error_is_not_found(record.error())) return std::optional<SessionRecord>();
    return std::move(record).error().context(cat("re-read session ", id.to_string(), purpose));
  }
  return std::optional<SessionRecord>(std::move(*record));
}

Result<bool> rewrite_session_record(const Paths& paths, const SessionRecord& record) {
  const std::string dir = paths.state_session(record.id);
  // Tests the directory, not session.json: a directory whose record is missing still gets one.
  // Failing to inspect it is an error, not the answer false.
  if (!TRY(lstat_entry(dir).context(cat("inspect ", lossy_utf8(dir))))) return false;
  // The record is turned into JSON before the write begins, so a failed conversion leaves the old
  // file as it was.
  TRY(atomic_write_json_value(paths.record(record.id), TRY(to_json_value(record))));
  return true;
}

namespace {

// A record that does not lie where it belongs. A session started with
// another runtime root (a login without the usual runtime directory, cron,
// sudo) names that root for the remedy; its worker and locks live there,
// out of this scan's sight, so it is not offered for forgetting. Any other
// misplaced record is.
void note_misplaced(RegistryScan& scan, const Paths& paths, const Uuid& id, const SessionRecord& record) {
  const std::optional<std::string> root = other_runtime_root(paths, id, record);
  if (!root) {
    // No foreign root is named, so the id goes to the list of records that may be forgotten.
    scan.unreadable.push_back(id);
  } else if (std::none_of(scan.other_runtime_dirs.begin(), scan.other_runtime_dirs.end(),
                          [&](const std::string& seen) { return path_equal(seen, *root); })) {
    // Roots are compared as paths and the first spelling met is kept. A root already listed adds
    // nothing, and its session still stays out of `unreadable`.
    scan.other_runtime_dirs.push_back(*root);
  }
}

}  // namespace

Result<RegistryScan> scan_records(const Paths& paths) {
  const std::string dir = paths.state_sessions_dir();
  const std::string shown_dir = lossy_utf8(dir);
  DirListing listing = TRY(DirListing::open(dir).context(cat("read session registry ", shown_dir)));

  RegistryScan scan;
  scan.runtime_dir = paths.runtime_dir;
  for (;;) {
    // An error in the middle of the listing ends the scan as a whole, because the entries not yet
    // seen would be missing from the result without a trace.
    const std::optional<std::string> entry = TRY(listing.next().context(cat("read entry in ", shown_dir)));
    if (!entry) break;
    const std::string& name = *entry;
    const std::string entry_path = path_join(dir, name);
    const std::string shown = lossy_utf8(entry_path);

    // Looks the name up relative to the open directory and does not follow links, so a symbolic
    // link to a session directory fails the directory test below.
    auto st = lstat_entry(name, listing.fd());
    if (!st) {
      scan.failures.push_back(std::move(st).error().context(cat("inspect session registry entry ", shown)));
      continue;
    }
    if (!*st) continue;  // removed while we listed
    if (!S_ISDIR((*st)->st_mode)) {
      scan.failures.emplace_back(cat("session registry entry ", shown, " is not a directory"), ErrorKind::untrusted);
      continue;
    }
    if (!is_valid_utf8(name)) {
      scan.failures.emplace_back(cat("session registry entry ", shown, " is not UTF-8"), ErrorKind::untrusted);
      continue;
    }
    auto id = Uuid::parse(name);
    if (!id) {
      scan.failures.push_back(
          std::move(id).error().context(cat("session registry directory ", shown, " is not named by a UUID")));
      continue;
    }
    // Read through the id's canonical name, whatever form the entry used.
    auto record = read_record(paths.record(*id));
    if (!record) {
      if (error_is_not_found(record.error())) continue;  // not written yet, or removed meanwhile
      scan.failures.push_back(std::move(record).error().context(cat("load session registry entry ", shown)));
      // From here on the entry has a valid id, which forgetting it requires; the failures above
      // have none and are recorded as errors only.
      scan.unreadable.push_back(*id);
      continue;
    }
    // Checked here, not through read_session_record, because note_misplaced needs the parsed
    // record after the check has failed.
    if (auto placed = check_placement(paths, *id, *record); !placed) {
      note_misplaced(scan, paths, *id, *record);
      scan.failures.push_back(std::move(placed).error().context(cat("load session registry entry ", shown)));
      continue;
    }
    scan.records.push_back(std::move(*record));
  }
  // Newest first, and newest_holding depends on it. Creation times 5, 9, 9 become 9, 9, 5, with
  // the two equal ones in the order they were listed.
  std::stable_sort(scan.records.begin(), scan.records.end(),
                   [](const SessionRecord& a, const SessionRecord& b) { return a.created_at_ms > b.created_at_ms; });
  return scan;
}

Result<std::vector<SessionRecord>> list_records(const Paths& paths) {
  RegistryScan scan = TRY(scan_records(paths));
  if (!scan.failures.empty()) return scan.first_failure();
  // The explicit move matters: a member of a local is not moved implicitly on return, so every
  // record would be copied.
  return std::move(scan.records);
}

Result<SessionRecord> resolve_record(const Paths& paths, const std::optional<std::string>& selector,
                                     const std::optional<std::string>& workspace,
                                     const std::optional<std::string>& tag) {
  // With a selector given, `workspace` and `tag` are ignored.
  if (!selector) {
    // A workspace that cannot be resolved returns its own error here, whereas the same failure
    // inside a selector becomes "no matching session".
    const std::string canonical = TRY(canonical_workspace(workspace ? *workspace : std::string(kDefaultWorkspace)));
    auto records = TRY(list_records(paths));
    return decide(with_workspace_and_tag(records, canonical, tag ? *tag : std::string(kDefaultTag)));
  }

  const std::string& s = *selector;
  const std::string lowered = ascii_lower(s);
  std::vector<SessionRecord> candidates;
  {
    auto records = TRY(list_records(paths));
    for (auto& r : records) {
      const std::string id = r.id.to_string();
      const bool full = lowered == id;
      const bool prefix = lowered.size() >= kMinPrefix && lowered.size() <= id.size() && id.starts_with(lowered);
      // One condition per record, so a record that matches in two ways is still one candidate and
      // causes no false ambiguity. Ids are compared in lower case, but the selector text must
      // match as typed.
      if (full || prefix || r.selector() == s) candidates.push_back(std::move(r));
    }
  }
  // Tried only when nothing matched directly, for a workspace spelled differently from the
  // record's canonical form. "a:b:dev" splits into workspace "a:b" and tag "dev".
  if (candidates.empty()) {
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
      // The workspace may hold ':' itself; the tag never does.
      auto canonical = canonical_workspace(std::string_view(s).substr(0, colon));
      if (!canonical) return no_match();
      // Lists the registry a second time, so this attempt may see sessions that came or went since
      // the first.
      auto records = TRY(list_records(paths));
      candidates = with_workspace_and_tag(records, *canonical, std::string_view(s).substr(colon + 1));
    }
  }
  if (candidates.empty() && short_id_prefix(lowered)) {
    return no_match(cat("a UUID prefix needs at least ", kMinPrefix, " characters"));
  }
  return decide(std::move(candidates));
}

const SessionRecord* newest_holding(const std::vector<SessionRecord>& records, std::string_view workspace,
                                    std::string_view tag) {
  for (const auto& r : records) {
    // The result points into `records`, so it is valid only while that vector lives and is not
    // changed.
    if (holds(r, workspace, tag)) return &r;
  }
  return nullptr;
}

std::map<std::string, std::string> public_env_filter(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  // Walks the engines, not the environment, so a variable is dropped unless an engine names it.
  // Adding an engine therefore makes its home variable public as well.
  for (const LogEngine& engine : log_engines()) {
    auto it = env.find(std::string(engine.home_variable));
    if (it != env.end()) out.insert(*it);
  }
  return out;
}

SessionRecord public_session_record(const SessionRecord& record) {
  SessionRecord out = record;
  // Only env is reduced. A field added to SessionRecord is shown in full unless it is handled
  // here.
  out.env = public_env_filter(record.env);
  return out;
}

}  // namespace vorsa
