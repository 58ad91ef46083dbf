/*
 * Keeps the live state of one session: its record, terminal, workload, attached clients and
 * cgroup, with the operations that change them. Each kind of state has its own lock, so that a
 * slow input write does not hold up a resize or an attach. Where locks nest, clients_ is taken
 * before pty_master_ or workload_, and record_state_ before record_persistence_error_; keep that
 * order. A record change reaches memory only after it was written out. The terminal follows the
 * size of the most recently active client that has one.
 */
#include "worker/worker_runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/base/display.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/reported_state.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/pty.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

namespace {

// The time a kill gets for cleaning up, counted from the end of its grace period.
constexpr std::chrono::seconds kKillCleanup{2};
constexpr std::chrono::milliseconds kInputClosedCheck{100};

// The terminal's open file is blocking for the PTY reader, which then reads
// without a poll before each read; an input write makes it non-blocking for
// its own duration so that it can wait with a bound (the reader meanwhile
// meets EAGAIN and polls). The flag belongs to the open file, shared by
// every descriptor of the master: a duplicate cannot differ, and opening
// the master anew would make a new terminal.
class NonBlockingWrites {
 public:
  // flags_ holds the flags as found, or -1 when reading or changing them failed. A descriptor that
  // was already non-blocking is left alone, here and in the destructor. Two overlapping guards
  // would break this, as the first to end would make the file blocking under the other; send()
  // prevents it with input_lock_.
  explicit NonBlockingWrites(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) != 0) flags_ = -1;
  }
  ~NonBlockingWrites() {
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingWrites(const NonBlockingWrites&) = delete;
  NonBlockingWrites& operator=(const NonBlockingWrites&) = delete;
  explicit operator bool() const { return flags_ >= 0; }

 private:
  int fd_;
  int flags_;
};

// The record of entered lines of a session whose engine keeps one.
std::unique_ptr<EnteredInput> entered_input_of(const Paths& paths, const SessionRecord& record) {
  // The null pointer is the mark of a session without such a record; the members that use entered_
  // test for it.
  if (!engine_keeps_entered_lines(record.engine)) return nullptr;
  return std::make_unique<EnteredInput>(entered_lines_path(paths.state_session(record.id)));
}

}  // namespace

Status write_session_record(const std::string& path, const SessionRecord& record) {
  auto value = TRY(to_json_value(record));
  return write_record_json(path, value);
}

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers, so nothing is
// torn down under threads that still run.
void exit_immediately(int status) { ::_exit(status); }

Status validate_reported_state(std::string_view state) {
  if (enum_named<ReportedState>(state)) return ok();
  std::string expected;
  for (auto name : enum_name_list<ReportedState>()) expected += cat(expected.empty() ? "" : ", ", quoted(name));
  return Error(cat("invalid reported state ", quoted(state), "; expected one of [", expected, "]"),
               ErrorKind::invalid_input);
}

// Members are initialised in the order of their declaration, not of this list. Those that read
// parts.record must therefore be declared before record_state_, which moves it away, and entered_
// after record_state_, which it reads.
WorkerRuntime::WorkerRuntime(Parts parts, WorkerHooks hooks_in)
    : paths(parts.paths),
      record_path(parts.paths.record(parts.record.id)),
      runtime_session_dir(parts.paths.runtime_session(parts.record.id)),
      socket_path(parts.paths.socket(parts.record.id)),
      hub(std::move(parts.hub)),
      hooks(std::move(hooks_in)),
      record_state_(std::move(parts.record)),
      workload_(WorkloadState{parts.workload_pid, true}),
      cgroup_(std::move(parts.cgroup)),
      entered_(entered_input_of(paths, record_state_.get())) {
  auto c = clients_.lock();
  // A zero is replaced for each dimension on its own: 0 by 120 becomes 24 by 120.
  c->applied_rows = parts.rows == 0 ? 24 : parts.rows;
  c->applied_cols = parts.cols == 0 ? 80 : parts.cols;
  if (parts.pty_master) *pty_master_.lock() = std::make_shared<const UniqueFd>(std::move(parts.pty_master));
}

SessionRecord WorkerRuntime::record() { return *record_state_.lock(); }

std::optional<std::string> WorkerRuntime::last_record_persistence_error() { return *record_persistence_error_.lock(); }

// Changes a copy, writes it, and only then replaces the record in memory, so a failed write leaves
// the old record in force and its error on hand. The record's lock is held throughout: concurrent
// updates are written one after the other, and none is lost.
Result<SessionRecord> WorkerRuntime::update_record(const std::function<void(SessionRecord&)>& change,
                                                   RecordWrite when) {
  auto rec = record_state_.lock();
  // Not an error: a late update of a finished session returns the record as it stands and writes
  // nothing.
  if (when == RecordWrite::unless_finished && phase_is_finished(rec->phase)) return *rec;
  SessionRecord next = *rec;
  change(next);
  // Stamped after the change, so the callback cannot leave an older time behind.
  next.updated_at_ms = now_ms();
  Status written = hooks.write_record(record_path, next);
  if (!written) {
    *record_persistence_error_.lock() = written.error().to_string();
    return std::move(written).error();
  }
  *rec = std::move(next);
  record_persistence_error_.lock()->reset();
  return *rec;
}

Status WorkerRuntime::record_activity(uint64_t activity_ms) {
  TRY(update_record([&](SessionRecord& r) { r.last_activity_ms = activity_ms; }, RecordWrite::unless_finished));
  return ok();
}

Result<SessionRecord> WorkerRuntime::report_state(std::string_view state) {
  TRY(validate_reported_state(state));
  return update_record([&](SessionRecord& r) {
    r.reported_state = std::string(state);
    r.reported_state_at_ms = now_ms();
  });
}

Result<SessionRecord> WorkerRuntime::rename(std::string_view workspace, std::string_view tag) {
  TRY(validate_tag(tag));
  std::string canonical = TRY(canonical_workspace(workspace));
  // Copied out so that the record's lock is not held while the registry is locked and the other
  // records are read.
  Uuid id = record_state_.lock()->id;
  // Held until the return, across both the search and the write: otherwise two sessions renaming
  // at once could each find the name free and both take it.
  auto registry = TRY(FileLock::exclusive(paths.registry_lock(), false));
  auto records = TRY(list_records(paths));
  for (const auto& other : records) {
    // The session's own record is skipped, so renaming it to the name it already has succeeds.
    if (other.id != id && path_equal(other.workspace, canonical) && other.tag == tag) {
      return Error(cat("workspace+tag already belongs to session ", other.id.to_string()), ErrorKind::already_exists);
    }
  }
  return update_record([&](SessionRecord& r) {
    r.workspace = canonical;
    r.tag = std::string(tag);
  });
}

Status WorkerRuntime::send(std::string_view bytes) {
  if (!workload_running()) return Error("workload has exited", ErrorKind::invalid_input);
  // One input at a time, so that two never interleave. The terminal is only
  // looked up under pty_master: resizes, status and attaches go on while
  // this write waits for a workload that does not read.
  std::lock_guard input(input_lock_);
  // A copy of the shared pointer, which keeps the descriptor open during the write even if
  // close_terminal() drops the runtime's reference.
  std::shared_ptr<const UniqueFd> master = *pty_master_.lock();
  if (!master) return Error("PTY is closed", ErrorKind::invalid_input);
  const int fd = master->get();
  auto closed_meanwhile = [&] { return pty_master_.lock()->get() != master.get(); };
  // A workload that stops reading fills the terminal's input queue; the
  // write then waits at most input_write_timeout instead of for ever.
  NonBlockingWrites nonblocking(fd);
  if (!nonblocking) return Error::last_os("write PTY");
  const auto input_write_timeout = hooks.input_write_timeout;
  // One deadline for the whole input; partial progress does not extend it.
  Deadline deadline = Deadline::after(input_write_timeout);
  // What went in is recorded on every way out, as the terminal took it:
  // whether it hid the input is asked before the bytes are written.
  const std::string_view all = bytes;
  const bool hidden = entered_ && terminal_hides_input(fd);
  const ScopeExit record_written([&, entered = entered_.get()] {
    // `bytes` has shrunk to what was not accepted: if 4 of 10 bytes are left, the first 6 are
    // recorded.
    if (entered && bytes.size() < all.size()) entered->typed(all.substr(0, all.size() - bytes.size()), hidden);
  });
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Error::last_os("write PTY");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
    // The remaining time is cut to whole milliseconds, so less than one counts as expired. The
    // poll below adds 1 to make up for the cut: with 30 ms left it waits up to 31, with 5000 ms
    // left one slice of 100.
    if (left.count() <= 0) {
      return Error(
                 cat("timed out after ", input_write_timeout.count(), " ms waiting for the workload to read its input"),
                 ErrorKind::timed_out)
          .context("write PTY");
    }
    // Waited for in slices: a terminal that the session closes meanwhile
    // ends the wait (this write's reference would keep it open).
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, kInputClosedCheck.count())));
    if (rc < 0 && errno != EINTR) return Error::last_os("write PTY");
    // When POLLOUT is reported along with an error the loop goes on, and the next write brings the
    // precise errno.
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
      return Error::os(EIO).context("write PTY");
    }
    if (rc == 0 && closed_meanwhile()) return Error("PTY is closed", ErrorKind::invalid_input);
  }
  return ok();
}

// The caller holds clients_. A zero dimension becomes 1, and an unchanged size succeeds before the
// terminal is looked at, even when it is closed. The screen is resized first and put back if the
// terminal refuses, so that both agree with applied_rows and applied_cols, which change last.
Status WorkerRuntime::apply_size(AttachedClients& c, uint16_t rows, uint16_t cols) {
  if (rows == 0) rows = 1;
  if (cols == 0) cols = 1;
  if (rows == c.applied_rows && cols == c.applied_cols) return ok();
  auto master = pty_master_.lock();
  if (!*master) return Error("PTY is closed", ErrorKind::invalid_input);
  TRY(hub->set_size(rows, cols));
  Status sized = set_winsize((*master)->get(), rows, cols);
  if (!sized) {
    if (auto back = hub->set_size(c.applied_rows, c.applied_cols); !back) {
      log_worker_line(cat("roll back screen after PTY resize failure: ", back.error().to_string()));
    }
    return sized;
  }
  c.applied_rows = rows;
  c.applied_cols = cols;
  return ok();
}

void WorkerRuntime::follow_size(AttachedClients& c, const TerminalSize& size) {
  (void)apply_size(c, size.rows, size.cols);  // see the declaration
}

// Gives the client the highest activity number and returns the size to apply, or nothing for an
// unknown client or one without a size. The counter stops at its maximum, since a wrap to 0 would
// make the newest client look like the oldest.
std::optional<TerminalSize> WorkerRuntime::bump_client_activity(AttachedClients& c, uint64_t id) {
  auto it = c.entries.find(id);
  if (it == c.entries.end() || !it->second.geometry) return std::nullopt;
  if (c.activity_seq != UINT64_MAX) ++c.activity_seq;
  it->second.activity = c.activity_seq;
  return it->second.geometry;
}

Status WorkerRuntime::resize(uint16_t rows, uint16_t cols) {
  auto c = clients_.lock();
  return apply_size(*c, rows, cols);
}

Status WorkerRuntime::resize_client(uint64_t id, uint16_t rows, uint16_t cols) {
  auto size = TRY(validate_size(rows, cols));
  auto c = clients_.lock();
  auto it = c->entries.find(id);
  if (it == c->entries.end()) return Error("attached client is gone", ErrorKind::not_found);
  // Unlike follow_size, this reports a failure to the client, so its old size and place in the
  // activity order are kept for restoring.
  AttachedClient remembered = it->second;
  uint64_t remembered_seq = c->activity_seq;
  it->second.geometry = size;
  auto geometry = bump_client_activity(*c, id);
  Status applied = geometry ? apply_size(*c, geometry->rows, geometry->cols) : ok();
  if (!applied) {
    c->entries[id] = remembered;
    c->activity_seq = remembered_seq;
  }
  return applied;
}

Status WorkerRuntime::signal_from_client(uint64_t id, int sig) {
  auto c = clients_.lock();
  // Sending a signal counts as activity, even when the workload turns out to have exited.
  if (auto geometry = bump_client_activity(*c, id)) follow_size(*c, *geometry);
  // Held until the signal is sent, so the running flag cannot change between the check and the
  // kill.
  auto w = workload_.lock();
  if (!w->running) return Error("workload has exited", ErrorKind::invalid_input);
  // A negative pid addresses the process group. A pid of 0 must not get through: kill(0) would
  // signal the worker's own group.
  if (w->pid <= 0 || ::kill(-w->pid, sig) != 0) {
    return Error::os(w->pid <= 0 ? ESRCH : errno).context("signal process group");
  }
  return ok();
}

uint64_t WorkerRuntime::add_client_locked(AttachedClients& c, std::optional<TerminalSize> geometry) {
  uint64_t id = c.next_client_id++;
  c.entries.emplace(id, AttachedClient{0, geometry});
  if (auto g = bump_client_activity(c, id)) follow_size(c, *g);
  return id;
}

Result<AttachRegistration> WorkerRuntime::attach(std::optional<TerminalSize> geometry, bool want_screen,
                                                 std::optional<uint64_t> history_bytes) {
  auto c = clients_.lock();
  const TerminalSize applied{c->applied_rows, c->applied_cols};
  // Registered before subscribing, so that the hub already has this client's size when the
  // subscription is made; clients_ stays locked, so no other client can change it in between.
  uint64_t client_id = add_client_locked(*c, geometry);
  auto subscribed = hub->subscribe(want_screen, history_bytes);
  if (!subscribed) {
    // Leave the table as it was: no entry, the size it had.
    c->entries.erase(client_id);
    follow_size(*c, applied);
    return std::move(subscribed).error();
  }
  return AttachRegistration{client_id, std::move(*subscribed)};
}

void WorkerRuntime::remove_client(uint64_t id) {
  auto lock = clients_.lock();
  AttachedClients& c = *lock;
  auto it = c.entries.find(id);
  if (it == c.entries.end()) return;
  AttachedClient gone = it->second;
  c.entries.erase(it);
  if (!gone.geometry) return;
  // Was it the most recently active client with a size? Then the size of
  // the next most recent one takes over.
  const AttachedClient* next = nullptr;
  for (const auto& [other_id, other] : c.entries) {
    if (!other.geometry) continue;
    // A more recently active client remains, so its size is in force already. With activities 3, 5
    // and 7, removing 5 changes nothing, while removing 7 hands the size to 5. When no client with
    // a size is left, the terminal keeps the last one.
    if (other.activity > gone.activity) return;
    if (!next || other.activity > next->activity) next = &other;
  }
  if (next) follow_size(c, *next->geometry);
}

void WorkerRuntime::note_client_input(uint64_t id) {
  auto c = clients_.lock();
  if (auto g = bump_client_activity(*c, id)) follow_size(*c, *g);
}

bool WorkerRuntime::workload_running() { return workload_.lock()->running; }

void WorkerRuntime::set_workload_running(bool running) { workload_.lock()->running = running; }

// kill() takes this lock itself and the mutex is not recursive, so a caller still holding the
// result must not call kill().
std::unique_lock<std::mutex> WorkerRuntime::serialize_kills() { return std::unique_lock(kill_lock_); }

std::optional<Cgroup> WorkerRuntime::cgroup() { return *cgroup_.lock(); }

std::optional<Cgroup> WorkerRuntime::take_cgroup() {
  auto cg = cgroup_.lock();
  std::optional<Cgroup> taken = std::move(*cg);
  // A moved-from optional still counts as filled; without the reset a later cgroup() would return
  // the emptied object.
  cg->reset();
  return taken;
}

std::optional<CgroupStats> WorkerRuntime::cgroup_stats() {
  auto cg = cgroup_.lock();
  if (!*cg) return std::nullopt;
  return (*cg)->stats();
}

std::unique_ptr<Containment> WorkerRuntime::containment() { return session_containment(cgroup(), own_pid()); }

Result<bool> WorkerRuntime::workload_populated() { return containment()->populated(no_deadline()); }

// Nothing left to kill is a success. The deadlines are computed after the wait for an earlier
// kill, so that wait costs no grace: with 5000 ms, the grace ends 5 s from then and the cleanup 7
// s. A grace too large for the clock is an error, not a wrapped deadline.
Status WorkerRuntime::kill(int sig, uint64_t grace_ms) {
  auto grace_time = TRY(kill_grace_duration(grace_ms));
  auto serial = serialize_kills();
  if (!TRY(workload_populated())) return ok();
  auto grace_at = checked_add(Deadline::Clock::now(), grace_time);
  if (!grace_at) return Error("kill grace deadline overflow");
  auto cleanup_at = checked_add(*grace_at, kKillCleanup);
  if (!cleanup_at) return Error("kill cleanup deadline overflow");
  return containment()->stop(sig, Deadline(*grace_at), Deadline(*cleanup_at));
}

std::optional<EnteredLines> WorkerRuntime::entered_lines() {
  if (!entered_) return std::nullopt;
  return entered_->lines();
}

Status WorkerRuntime::persist_entered_lines(bool at_end) { return entered_ ? entered_->persist(at_end) : ok(); }

// Drops only the runtime's reference. A send() in progress holds its own, so the descriptor closes
// once that has ended; if it is waiting on a full queue, it notices at its next empty slice.
void WorkerRuntime::close_terminal() { pty_master_.lock()->reset(); }

std::optional<std::string> WorkerRuntime::foreground_command() {
  auto master = pty_master_.lock();
  if (!*master) return std::nullopt;
  // The qualification is needed: inside the class the plain name finds this member, not the
  // function that takes a descriptor. The lock keeps the descriptor open during the lookup.
  return vorsa::foreground_command((*master)->get());
}

}  // namespace vorsa
