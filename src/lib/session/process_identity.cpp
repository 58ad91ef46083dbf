#include "lib/session/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

constexpr size_t kMaxIdentityBytes = size_t{64} * 1024;

constexpr json::Field<ProcessIdentity> kIdentityFields[] = {
    json::field<&ProcessIdentity::pid>("pid"),
    json::field<&ProcessIdentity::start_time_ticks>("start_time_ticks"),
    json::field<&ProcessIdentity::boot_id>("boot_id"),
};
constexpr json::Record kIdentity("struct ProcessIdentity", kIdentityFields, json::Unknown::skip);

std::string identity_path_for(const std::string& history_path, bool* has_parent,
                              std::string_view file = kWorkerIdentityFile) {
  auto dir = path_parent(history_path);
  *has_parent = dir.has_value();
  return dir ? path_join(*dir, file) : std::string();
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

// The identity in `file` beside the record of recorded pid `pid`; none
// when there is no pid, or the file is missing, untrusted, unreadable or of
// another pid.
std::optional<ProcessIdentity> recorded_identity(const SessionRecord& r, std::optional<uint32_t> pid,
                                                 std::string_view file) {
  if (!pid) return std::nullopt;
  bool has_parent;
  std::string path = identity_path_for(r.history_path, &has_parent, file);
  if (!has_parent) return std::nullopt;
  auto fd = open_identity(path);
  if (!fd) return std::nullopt;
  auto trusted = identity_trusted(fd->get());
  if (!trusted || !*trusted) return std::nullopt;
  auto identity = parse_identity(fd->get(), true);
  if (!identity || !*identity || (*identity)->pid != *pid) return std::nullopt;
  return **identity;
}

std::optional<ProcessIdentity> recorded_identity(const SessionRecord& r) {
  return recorded_identity(r, r.worker_pid, kWorkerIdentityFile);
}

// What the pid of a recorded identity names now.
enum class Holder { same, other, gone, unknown };
Holder holder_of(const ProcessIdentity& identity) {
  auto boot = linux_boot_id();
  if (!boot) return Holder::unknown;
  if (*boot != identity.boot_id) return Holder::other;
  auto start = process_start_time_ticks(identity.pid);
  if (!start) return error_is_not_found(start.error()) ? Holder::gone : Holder::unknown;
  return *start == identity.start_time_ticks ? Holder::same : Holder::other;
}

bool worker_alive_checked(const SessionRecord& r) {
  if (!r.worker_pid) return false;
  if (!process_alive(*r.worker_pid)) return false;
  // From here on the worker may still run: every doubt answers true.
  auto identity = recorded_identity(r);
  if (!identity) return true;
  const Holder holder = holder_of(*identity);
  return holder == Holder::same || holder == Holder::unknown;
}

// Publishes `identity` as `file` in `dir` unless one is there: written to a
// temporary file, synced, and linked into place, so that it appears whole
// or not at all and never replaces an existing one.
Status publish_identity(const std::string& dir, std::string_view file, const ProcessIdentity& identity) {
  const std::string identity_path = path_join(dir, file);
  const std::string temp = path_join(dir, cat(".", file, ".", ::getpid(), ".", next_temp_counter(), ".tmp"));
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
  auto dfd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!dfd) return std::move(dfd).error().context(cat("publish ", identity_path));
  if (::fsync(dfd->get()) != 0) return Error::last_os(cat("publish ", identity_path));
  return ok();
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

  return publish_identity(*dir, kWorkerIdentityFile, identity);
}

Status record_workload_identity(const SessionRecord& record, uint32_t pid, uint64_t start_time_ticks) {
  auto dir = path_parent(record.history_path);
  if (!dir) return Error(cat("session ", record.id.to_string(), " has no state directory"));
  const ProcessIdentity identity{pid, start_time_ticks, TRY(linux_boot_id())};
  return publish_identity(*dir, kWorkloadIdentityFile, identity)
      .context(cat("record the identity of workload pid ", pid));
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

RecordedWorkload recorded_workload(const SessionRecord& record) {
  if (!record.workload_pid) return RecordedWorkload::none;
  const uint32_t pid = *record.workload_pid;
  if (!process_alive(pid)) return RecordedWorkload::gone;
  // From here on every doubt answers that it runs.
  if (auto identity = recorded_identity(record, pid, kWorkloadIdentityFile)) {
    switch (holder_of(*identity)) {
      case Holder::same:
      case Holder::unknown:
        return RecordedWorkload::runs;
      case Holder::other:
        return RecordedWorkload::other;
      case Holder::gone:
        return RecordedWorkload::gone;
    }
  }
  // No identity (a worker that died before it published one): what is
  // certain still tells some other processes apart. The workload leads a
  // session of its own for life (a session leader can neither leave it nor
  // make another), and it started no earlier than its worker.
  auto stat = read_process_stat(pid);
  if (!stat) return RecordedWorkload::runs;
  if (!*stat) return RecordedWorkload::gone;
  if ((*stat)->session != pid) return RecordedWorkload::other;
  auto worker_start = recorded_worker_start_ticks(record);
  if (worker_start && (*stat)->start_time_ticks < *worker_start) return RecordedWorkload::other;
  return RecordedWorkload::runs;
}

bool SessionRecord::workload_alive() const { return recorded_workload(*this) == RecordedWorkload::runs; }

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

std::optional<uint64_t> recorded_worker_start_ticks(const SessionRecord& record) {
  auto identity = recorded_identity(record);
  if (!identity) return std::nullopt;
  // Ticks of another boot say nothing about the processes of this one.
  auto boot = linux_boot_id();
  if (!boot || *boot != identity->boot_id) return std::nullopt;
  return identity->start_time_ticks;
}

}  // namespace vorsa
