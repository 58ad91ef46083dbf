#include "api/start/worker_readiness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/base/utf8.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/signals.hpp"
#include "lib/sys/socket.hpp"

namespace vorsa {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A socket time-out of at least a microsecond: zero would mean none.
Status set_nonzero_socket_timeout(int fd, int option, nanoseconds limit) {
  using std::chrono::microseconds;
  return set_socket_timeout(fd, option, std::max(microseconds(1), duration_cast<microseconds>(limit)));
}

// A connected, blocking Unix stream to `socket_path`, the connect bounded by
// `timeout`. Failures: "startup control connection deadline expired" for a
// zero time-out; "socket path contains NUL" and "socket path is too long"
// (over 107 bytes) before any socket exists; "connect {path} timed out"; or
// the system error.
Result<UniqueFd> connect_startup_control(const std::string& socket_path, nanoseconds timeout) {
  if (timeout <= nanoseconds::zero()) {
    return Error("startup control connection deadline expired", ErrorKind::timed_out);
  }
  // Rounded up: a sub-millisecond bound still gets its attempt.
  return connect_unix(socket_path, std::chrono::ceil<milliseconds>(timeout));
}

// True when the worker answered a ping correctly, false when it could not
// be reached or did not answer within `bound` (connect, write and read each
// bounded by it), an error when it answered wrongly: "parse worker readiness
// response", "worker readiness response used unsupported protocol version",
// "worker readiness response request id mismatch", "worker readiness Ping
// failed" over the worker's error, "worker readiness response omitted pong",
// "worker readiness response omitted session id", "parse worker readiness
// session id", "worker readiness response identified session {got},
// expected {id}".
Result<bool> probe_worker_ready(const std::string& socket_path, const Uuid& id, nanoseconds bound) {
  auto conn = connect_startup_control(socket_path, bound);
  if (!conn) return false;
  const int fd = conn->get();
  TRY(set_nonzero_socket_timeout(fd, SO_RCVTIMEO, bound).context("set worker readiness response deadline"));
  TRY(set_nonzero_socket_timeout(fd, SO_SNDTIMEO, bound).context("set worker readiness request deadline"));

  const Request ping = Request::create(id, op::Ping{});
  if (!write_json(fd, ping)) return false;
  auto frame = read_frame(fd);
  if (!frame || !*frame) return false;
  Response response = TRY(frame_json<Response>(std::move(**frame)).context("parse worker readiness response"));

  if (response.version != kProtocolVersion) {
    return Error("worker readiness response used unsupported protocol version", ErrorKind::protocol);
  }
  if (response.request_id != ping.request_id) {
    return Error("worker readiness response request id mismatch", ErrorKind::protocol);
  }
  const nlohmann::json result = TRY(std::move(response).into_result().context("worker readiness Ping failed"));
  // Each member is taken only when it is there with its type, so that what
  // is wrong reads as the member the answer lacks.
  const PingResult answer = TRY(read_result<op::Ping>(result));
  if (answer.pong != true) return Error("worker readiness response omitted pong", ErrorKind::protocol);
  if (!answer.id) return Error("worker readiness response omitted session id", ErrorKind::protocol);
  const Uuid got = TRY(Uuid::parse(*answer.id).context("parse worker readiness session id"));
  if (got != id) {
    return Error(cat("worker readiness response identified session ", got.to_string(), ", expected ", id.to_string()),
                 ErrorKind::protocol);
  }
  return true;
}

// The sleep after a pass that found the worker not ready yet, `elapsed`
// after its spawn: elapsed / 8, between 1 ms and 25 ms.
std::chrono::nanoseconds readiness_pass(std::chrono::nanoseconds elapsed) {
  return std::clamp<nanoseconds>(elapsed / 8, kShortestReadinessPass, kReadinessPass);
}

// A wait status as people read it: "exit status: N", or "signal: N (SIGNAME)"
// with " (core dumped)" when a core was dumped.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return cat("exit status: ", WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  std::string out = cat("signal: ", sig);
  if (const auto name = signal_name(sig)) out += cat(" (SIG", *name, ")");
  if (WCOREDUMP(status)) out += " (core dumped)";
  return out;
}

// Why the worker failed, as it wrote in the fatal report that ends its
// log; only the end of the log is read.
std::optional<std::string> logged_failure(const std::string& log_path) {
  auto fd = open_file(log_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const auto st = regular_file_stat(fd->get());
  if (!st) return std::nullopt;
  const auto size = static_cast<uint64_t>(st->st_size);
  const uint64_t from = size > kWorkerLogTail ? size - kWorkerLogTail : 0;
  if (::lseek(fd->get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  auto read = read_to_end(fd->get(), kWorkerLogTail);
  if (!read) return std::nullopt;
  std::string_view text = *read;
  if (from > 0) {
    // A line cut by the start of the tail is no line.
    const size_t cut = text.find('\n');
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
  }
  return Error::last_report_chain(text);
}

}  // namespace

Result<SessionRecord> wait_for_worker_ready(const Paths& paths, const Uuid& id, Child& worker, uint64_t timeout_ms,
                                            Deadline::Clock::time_point spawned, SignalHold* cancel) {
  // A time-out beyond the clock's range never passes.
  const auto timeout = milliseconds(static_cast<int64_t>(std::min<uint64_t>(timeout_ms, INT64_MAX / 1000000)));
  const Deadline deadline(checked_add(spawned, timeout).value_or(Deadline::Clock::time_point::max()));
  for (;;) {
    if (cancel) TRY(cancel->check());
    if (deadline.passed())
      return Error(cat("worker did not become ready within ", timeout_ms, " ms"), ErrorKind::timed_out);
    SessionRecord record = TRY(read_session_record(paths, id).context("read worker startup record"));
    switch (record.phase) {
      case Phase::starting:
        break;
      case Phase::running:
      case Phase::exiting:
      case Phase::exited: {
        // A socket not made yet fails the connect (ENOENT): not ready.
        const nanoseconds bound = std::min<nanoseconds>(kReadinessProbeBound, deadline.remaining());
        if (TRY(probe_worker_ready(record.socket_path, id, bound))) {
          auto again = read_session_record(paths, id);
          return again ? std::move(*again) : std::move(record);
        }
        break;
      }
      case Phase::failed:
        return Error(cat("worker startup failed: ", record.error.value_or("unknown error")));
    }

    auto status = TRY(worker.try_wait());
    if (status) {
      // Exit before ready: a start only when the worker saw its workload
      // end and proved its containment empty before it exited cleanly.
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        auto last = read_session_record(paths, id);
        if (last && (last->phase == Phase::exiting || last->phase == Phase::exited) && last->exit &&
            last->containment_empty == true) {
          return std::move(*last);
        }
      }
      const std::string exited = cat("worker exited during startup: ", describe_wait_status(*status));
      if (auto why = logged_failure(paths.worker_log(id))) return Error(std::move(*why)).context(exited);
      return Error(exited);
    }
    // Sleeps on the pidfd: the worker's exit ends the sleep. A wait that
    // cannot sleep would turn this loop into a busy one.
    TRY(pidfd_wait_events(worker.pidfd(),
                          deadline.min(Deadline::after(readiness_pass(Deadline::Clock::now() - spawned))))
            .context("wait for worker readiness"));
  }
}

}  // namespace vorsa
