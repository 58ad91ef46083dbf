#include "lib/session/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxIdentityBytes = size_t{64} * 1024;
constexpr int kMaxAncestors = 64;

constexpr json::Field<ProcessIdentity> kIdentityFields[] = {
    json::field<&ProcessIdentity::pid>("pid"),
    json::field<&ProcessIdentity::start_time_ticks>("start_time_ticks"),
    json::field<&ProcessIdentity::boot_id>("boot_id"),
};
constexpr json::Record kIdentity("struct ProcessIdentity", kIdentityFields, json::Unknown::skip);

std::string identity_path_for(const std::string& history_path, bool* has_parent) {
  auto dir = path_parent(history_path);
  *has_parent = dir.has_value();
  return dir ? path_join(*dir, kWorkerIdentityFile) : std::string();
}

// Opened without following a symbolic link, and without blocking on a FIFO
// planted in its place: the type check below refuses it.
Result<UniqueFd> open_identity(const std::string& path) { return open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); }

// Regular file owned by the effective uid. Returns false when untrusted.
Result<bool> identity_trusted(int fd) {
  const struct stat st = TRY(stat_fd(fd));
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The identity, or none when the file holds the literal null and `optional`.
Result<std::optional<ProcessIdentity>> parse_identity(int fd, bool optional) {
  std::string text = TRY(read_to_end(fd, kMaxIdentityBytes));
  json::Value v = TRY(json::parse(text));
  if (optional && v.is_null()) return std::optional<ProcessIdentity>();
  return std::optional<ProcessIdentity>(TRY(decode_process_identity(v)));
}

// The identity of the record's recorded worker; none when there is none,
// or it is missing, untrusted, unreadable or of another pid.
std::optional<ProcessIdentity> recorded_identity(const SessionRecord& r) {
  if (!r.worker_pid) return std::nullopt;
  bool has_parent;
  std::string path = identity_path_for(r.history_path, &has_parent);
  if (!has_parent) return std::nullopt;
  auto fd = open_identity(path);
  if (!fd) return std::nullopt;
  auto trusted = identity_trusted(fd->get());
  if (!trusted || !*trusted) return std::nullopt;
  auto identity = parse_identity(fd->get(), true);
  if (!identity || !*identity || (*identity)->pid != *r.worker_pid) return std::nullopt;
  return **identity;
}

bool worker_alive_checked(const SessionRecord& r) {
  if (!r.worker_pid) return false;
  const uint32_t pid = *r.worker_pid;
  if (!process_alive(pid)) return false;
  // From here on the worker may still run: every doubt answers true.
  auto identity = recorded_identity(r);
  if (!identity) return true;
  auto boot = linux_boot_id();
  if (!boot) return true;
  if (*boot != identity->boot_id) return false;
  auto start = process_start_time_ticks(pid);
  if (!start) return !error_is_not_found(start.error());
  return *start == identity->start_time_ticks;
}

}  // namespace

std::string encode_process_identity(const ProcessIdentity& identity) {
  return json::to_compact(kIdentity.write(identity)) + "\n";
}

Result<ProcessIdentity> decode_process_identity(const json::Value& v) { return kIdentity.decode(v); }

Status persist_worker_identity_once(const std::string& path, const nlohmann::json& value) {
  // Only the worker writing its own record acts; the client's records name
  // another process.
  auto name = path_file_name(path);
  if (!name || *name != "session.json" || !value.is_object()) return ok();
  auto it = value.find("worker_pid");
  if (it == value.end() || !it->is_number_integer()) return ok();
  const pid_t self = ::getpid();
  if (it->is_number_unsigned() ? it->get<uint64_t>() != static_cast<uint64_t>(self)
                               : it->get<int64_t>() != static_cast<int64_t>(self))
    return ok();

  auto dir = path_parent(path);
  if (!dir) return Error(cat(path, " has no parent"));
  const std::string identity_path = path_join(*dir, kWorkerIdentityFile);
  if (TRY(stat_entry(identity_path))) return ok();

  ProcessIdentity identity;
  identity.pid = static_cast<uint32_t>(self);
  identity.start_time_ticks =
      TRY(process_start_time_ticks(self).context(cat("inspect worker pid ", self, " before recording its identity")));
  identity.boot_id = TRY(linux_boot_id());

  const std::string temp = path_join(*dir, cat(".", kWorkerIdentityFile, ".", self, ".", next_temp_counter(), ".tmp"));
  auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::move(fd).error().context(cat("create ", temp));
  AtomicTempGuard guard(temp);  // the temporary name goes on every path

  TRY(write_all(fd->get(), encode_process_identity(identity)).context(cat("write ", identity_path)));
  if (::fsync(fd->get()) != 0) return Error::last_os(cat("write ", identity_path));
  // link(2) never replaces: a concurrent writer that won keeps its file.
  if (::link(temp.c_str(), identity_path.c_str()) != 0) {
    if (errno == EEXIST) return ok();
    return Error::last_os(cat("publish ", identity_path));
  }
  auto dfd = open_file(*dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) return std::move(dfd).error().context(cat("publish ", identity_path));
  if (::fsync(dfd->get()) != 0) return Error::last_os(cat("publish ", identity_path));
  return ok();
}

Status write_record_json(const std::string& path, const nlohmann::json& value) {
  // The record's directory is made private first, as the write itself does,
  // so that the identity is never published into a directory the record
  // could not be written to.
  if (auto parent = path_parent(path)) TRY(open_private_dir(*parent));
  TRY(persist_worker_identity_once(path, value));
  return atomic_write_json_value(path, value);
}

bool SessionRecord::worker_alive() const { return worker_alive_checked(*this); }

bool SessionRecord::worker_finished() const { return phase_is_finished(phase) && !worker_alive(); }

Result<std::optional<PinnedProcess>> pin_recorded_worker(const SessionRecord& record) {
  using Pinned = std::optional<PinnedProcess>;
  if (!record.worker_pid) return Pinned();
  const uint32_t pid = *record.worker_pid;
  const std::string id = record.id.to_string();

  bool has_parent;
  const std::string path = identity_path_for(record.history_path, &has_parent);
  if (!has_parent) return Error(cat("session ", id, " has no state directory"));
  auto fd = open_identity(path);
  if (!fd) {
    return std::move(fd).error().context(
        cat("session ", id, " has no trustworthy recorded worker identity; refusing to signal pid ", pid));
  }
  if (!TRY(identity_trusted(fd->get()))) {
    return Error(cat("session ", id, " has an untrusted worker identity file; refusing to signal pid ", pid),
                 ErrorKind::untrusted);
  }
  auto parsed = parse_identity(fd->get(), false);
  if (!parsed) return std::move(parsed).error().context(cat("parse ", path));
  const ProcessIdentity identity = **parsed;
  if (identity.pid != pid) {
    return Error(cat("session ", id, " recorded worker pid ", pid, ", but its identity belongs to pid ", identity.pid,
                     "; refusing to signal"),
                 ErrorKind::untrusted);
  }

  // Pin the process before proving it: whatever passes the checks below is
  // exactly the process the pidfd holds, even if the pid is reused in
  // between. A pid that names no process pins nothing.
  auto pinned = TRY(PinnedProcess::pin(pid).context(cat("pin worker pid ", pid)));
  if (!pinned) return Pinned();
  std::string boot = TRY(linux_boot_id());
  if (boot != identity.boot_id) {
    return Error(
        cat("worker pid ", pid, " for session ", id, " was recorded during a different boot; refusing to signal"),
        ErrorKind::untrusted);
  }
  if (pinned->start_time_ticks != identity.start_time_ticks) {
    return Error(cat("worker pid ", pid, " for session ", id, " has been reused (recorded start ",
                     identity.start_time_ticks, ", current start ", pinned->start_time_ticks, "); refusing to signal"),
                 ErrorKind::untrusted);
  }
  return pinned;
}

Status signal_recorded_worker(const SessionRecord& record, int sig) {
  auto pinned = TRY(pin_recorded_worker(record));
  if (!pinned) return ok();
  return pinned->signal(sig).context(cat("signal worker pid ", pinned->pid, " through pidfd"));
}

namespace {

// The session that one value of VORSA_SESSION_ID names: valid UTF-8 and,
// trimmed of surrounding white space, a UUID. The process's own variable
// and its ancestors' entries are read by this one rule.
std::optional<Uuid> named_session(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = trim_ascii_whitespace(value);
  if (trimmed.empty()) return std::nullopt;
  auto id = Uuid::parse(trimmed);
  if (!id) return std::nullopt;
  return *id;
}

// The first entry of VORSA_SESSION_ID in `env` that names a session.
std::optional<Uuid> session_in(const ProcessEnviron& env) {
  std::optional<Uuid> found;
  env.each([&](std::string_view name, std::string_view value) {
    if (name == "VORSA_SESSION_ID") found = named_session(value);
    return found.has_value();
  });
  return found;
}

// Whether the state root that an ancestor's environment names is the
// directory `state_dir`: the same file, so that two spellings of one
// directory (a symbolic link) agree. A root that cannot be resolved or
// looked at is not ours.
bool names_state_root(const ProcessEnviron& env, std::string_view state_dir) {
  auto theirs = state_root({.variable = [&](const char* name) { return env.variable(name); }});
  if (!theirs) return false;
  auto a = stat_entry(*theirs);
  auto b = stat_entry(std::string(state_dir));
  if (!a || !*a || !b || !*b) return false;
  return file_identity(**a) == file_identity(**b);
}

}  // namespace

std::optional<Uuid> discover_session_id(std::string_view state_dir) {
  return discover_session_id_from(::getenv("VORSA_SESSION_ID"), ::getppid(), state_dir);
}

std::optional<Uuid> discover_session_id_from(const char* env_value, int64_t first_ancestor,
                                             std::string_view state_dir) {
  if (env_value) {
    if (auto id = named_session(env_value)) return id;
  }
  int64_t pid = first_ancestor;
  for (int examined = 0; examined < kMaxAncestors && pid > 0; ++examined) {
    if (auto env = read_process_environ(pid)) {
      if (auto id = session_in(*env)) {
        if (!names_state_root(*env, state_dir)) return std::nullopt;
        return id;
      }
    }
    auto parent = proc_ppid(pid);
    if (!parent || static_cast<int64_t>(*parent) == pid) break;
    pid = *parent;
  }
  return std::nullopt;
}

namespace {

// What /proc shows of `pid`, whose environment could not be read.
UnreadableProcess look_at_unreadable(uint32_t pid) {
  UnreadableProcess p;
  if (auto stat = read_process_stat(pid)) {
    if (!*stat)
      p.gone = true;
    else
      p.stat = **stat;
  }
  auto status = read_text_file(cat("/proc/", pid, "/status"));
  if (status)
    p.status = std::move(*status);
  else if (error_is_not_found(status.error()))
    p.gone = true;
  return p;
}

}  // namespace

Result<SessionIdentityScan> scan_session_identity(const Uuid& id, std::optional<uint64_t> earliest_start_ticks) {
  SessionIdentityScan scan;
  DirListing proc = TRY(DirListing::open("/proc").context("list /proc"));
  while (auto name = TRY(proc.next().context("list /proc"))) {
    auto pid = parse_u32(*name);
    if (!pid || *pid == 0) continue;
    auto env = read_process_environ(*pid);
    if (!env) {
      // Gone meanwhile: nothing of anyone's. Unreadable: it may carry the
      // identity when it is this user's.
      if (error_is_not_found(env.error()) || env.error().is_os(ESRCH)) continue;
      if (unreadable_may_be_sessions(look_at_unreadable(*pid), ::getuid(), ::geteuid(), earliest_start_ticks))
        scan.unreadable.push_back(*pid);
      continue;
    }
    if (session_in(*env) == id) scan.carriers.push_back(*pid);
  }
  return scan;
}

bool unreadable_may_be_sessions(const UnreadableProcess& p, uint32_t ruid, uint32_t euid,
                                std::optional<uint64_t> earliest_start_ticks) {
  if (p.gone) return false;
  if (p.stat) {
    if (proc_flags_kernel_thread(p.stat->flags) || p.stat->ppid == 0) return false;
    // Ticks since boot on both sides: a process of the session forked from
    // the worker or a descendant of it, so it started no earlier.
    if (earliest_start_ticks && p.stat->start_time_ticks < *earliest_start_ticks) return false;
  }
  if (!p.status) return true;
  for (std::string_view line : text_lines(*p.status)) {
    if (!line.starts_with("Uid:")) continue;
    for (std::string_view word : split_ascii_whitespace(line.substr(4))) {
      auto uid = parse_u32(word);
      if (!uid || *uid == ruid || *uid == euid) return true;
    }
    return false;
  }
  return true;
}

std::optional<uint64_t> recorded_worker_start_ticks(const SessionRecord& record) {
  auto identity = recorded_identity(record);
  if (!identity) return std::nullopt;
  // Ticks of another boot say nothing about the processes of this one.
  auto boot = linux_boot_id();
  if (!boot || *boot != identity->boot_id) return std::nullopt;
  return identity->start_time_ticks;
}

std::optional<uint32_t> proc_ppid(int64_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat || !*stat) return std::nullopt;
  return (*stat)->ppid;
}

Result<std::chrono::milliseconds> kill_grace_duration(uint64_t ms) {
  if (ms > kMaxKillGraceMs) {
    return Error(cat("kill grace exceeds maximum of ", kMaxKillGraceMs, " ms"), ErrorKind::invalid_input);
  }
  return std::chrono::milliseconds(ms);
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vorsa
