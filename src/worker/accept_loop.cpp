#include "worker/accept_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/fs/private_dir.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/thread.hpp"
#include "worker/termination.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {
namespace {

using std::chrono::milliseconds;

constexpr int kPollIntervalMs = 500;
constexpr milliseconds kFirstBackoff{25};
constexpr milliseconds kMaxBackoff{1000};

// One counted connection; releasing it frees a slot for the next.
class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::atomic<uint64_t>* counter) : counter_(counter) {}
  ConnectionPermit(ConnectionPermit&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::atomic<uint64_t>* counter_;
};

// Increments the counter unless it already counts the limit.
bool take_permit(std::atomic<uint64_t>& counter) {
  uint64_t n = counter.load();
  while (n < kMaxLiveConnections) {
    if (counter.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool transient_accept_errno(int err) { return err == ENOMEM || err == ENFILE || err == EMFILE || err == ENOBUFS; }

void start_connection_thread(const AcceptLoopContext& context, UniqueFd conn) {
  if (!take_permit(*context.live_connections)) {
    ::shutdown(conn.get(), SHUT_RDWR);
    return;  // closed without a frame
  }
  ConnectionPermit permit(context.live_connections);
  auto thread = start_thread("client", [serve = context.serve, conn = std::move(conn),
                                        permit = std::move(permit)]() mutable { serve(std::move(conn)); });
  // A thread that could not be made took the connection and the permit
  // with it: the connection is closed and the slot freed.
  if (!thread) {
    log_worker_line(thread.error().to_string());
    return;
  }
  thread->detach();  // never joined: it ends with its connection
}

bool session_ending(const AcceptLoopContext& context) { return context.session_ending && context.session_ending(); }

}  // namespace

Result<RecoveredEndpoint> recover_control_socket(const AcceptLoopContext& context, const FileIdentity& lock_identity) {
  SessionRecord record = TRY(read_record(context.record_path).context("read durable record for recovery"));
  if (!record.worker_pid || *record.worker_pid != static_cast<uint32_t>(::getpid())) {
    return Error("durable record does not identify this worker");
  }
  TRY(signal_recorded_worker(record, 0).context("validate durable worker identity"));
  if (session_ending(context)) return Error("session is ending");

  TRY(ensure_private_dir(context.runtime_session_dir));

  RecoveredEndpoint out;
  out.lock_identity = lock_identity;
  const std::string lock_path = context.paths.worker_lock(record.id);
  bool take_lock = false;
  if (auto held = trusted_lock_identity(lock_path); !held) {
    if (!held.error().is_os(ENOENT)) return std::move(held).error();
    take_lock = true;
  } else if (*held != lock_identity) {
    take_lock = true;  // the file was replaced: the lock we hold guards nothing
  }
  if (take_lock) {
    FileLock lock = TRY(FileLock::exclusive(lock_path, true).context("reacquire recovered worker lock"));
    out.lock_identity = TRY(trusted_lock_identity(lock_path));
    out.new_lock.emplace(std::move(lock));
  }
  // From here a failure drops out.new_lock, which releases a new lock.

  const std::string& path = context.socket_path;
  const auto st = TRY(lstat_entry(path).context("inspect control socket path for recovery"));
  if (st) {
    if (!S_ISSOCK(st->st_mode) || st->st_uid != ::geteuid()) {
      return Error(cat("refusing to replace untrusted control socket path ", path), ErrorKind::untrusted);
    }
    TRY(remove_control_socket(path).context("remove displaced control socket"));
  }

  // bind_control_listener words its failure for the start-up ("bind
  // {path}"); here "rebind {path}" stands over the system error alone.
  auto bound = bind_control_listener(path);
  if (!bound) {
    Error cause = bound.error().os_errno() != 0 ? Error::os(bound.error().os_errno()) : bound.error();
    return std::move(cause).context(cat("rebind ", path));
  }
  out.listener = std::move(*bound);
  if (auto st2 = secure_control_socket(path); !st2) {
    withdraw_control_socket(path);
    return std::move(st2).error().context("secure recovered control socket");
  }
  out.socket_identity = TRY(trusted_socket_identity(path));

  // The end of the session may have begun while we rebuilt: it removes the
  // socket and the runtime directory, so undo what we made rather than
  // leave it behind.
  if (session_ending(context)) {
    withdraw_control_socket(path);
    remove_runtime_session_dir(context.runtime_session_dir);
    return Error("session is ending");
  }
  return out;
}

Error run_accept_loop(const AcceptLoopContext& context, ControlEndpoint endpoint) {
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    pollfd pfd{endpoint.listener.get(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, kPollIntervalMs);
    int failure = 0;
    if (rc < 0) {
      failure = errno;
    } else if (rc > 0 && (pfd.revents & POLLNVAL)) {
      failure = EBADF;
    } else if (rc > 0 && (pfd.revents & POLLIN)) {
      int fd = ::accept4(endpoint.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        failure = errno;
      } else {
        start_connection_thread(context, UniqueFd(fd));
        backoff = kFirstBackoff;
        continue;
      }
    } else {
      // Idle: is control.sock still our socket?
      auto current = trusted_socket_identity(context.socket_path);
      if (current && *current == endpoint.socket_identity) continue;
      if (session_ending(context)) continue;
      auto recovered = recover_control_socket(context, endpoint.lock_identity);
      if (!recovered) {
        log_worker_line(cat("control socket recovery deferred: ", recovered.error().to_string()));
        continue;
      }
      endpoint.listener = std::move(recovered->listener);
      endpoint.socket_identity = recovered->socket_identity;
      if (recovered->new_lock) endpoint.lock = std::move(recovered->new_lock);
      endpoint.lock_identity = recovered->lock_identity;
      log_worker_line(cat("recovered control socket ", context.socket_path));
      continue;
    }

    if (failure == EINTR || failure == ECONNABORTED) continue;
    if (transient_accept_errno(failure)) {
      log_worker_line(cat("transient control accept failure: ", Error::os(failure).to_string(), "; retrying in ",
                          backoff.count(), "ms"));
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    return Error::os(failure).context("accept control connection");
  }
}

}  // namespace vorsa
