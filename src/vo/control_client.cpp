/*
 * Client side of the control socket: connects to a session's worker within a time limit, sends one
 * request and checks the reply. The connect runs on a non-blocking socket so that it can be
 * bounded, then the socket is made blocking again and gets send and receive timeouts. A one-shot
 * call opens its own connection and closes it on return. A streaming caller lifts the timeouts
 * first, and output shared between writers goes through a lock and a seal that ends it.
 */
#include "vo/control_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <thread>

#include "lib/base/utf8.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/sys/deadline.hpp"
#include "vo/failure_labels.hpp"

namespace vorsa {

namespace {

using Clock = Deadline::Clock;

// The pause between attempts while the listener's queue is full; a shorter remaining time cuts it
// down.
constexpr auto kFullQueueStep = std::chrono::milliseconds(10);

Error connect_timed_out(std::string_view shown) {
  return Error(cat("connect ", shown, " timed out"), ErrorKind::timed_out);
}

// Whole milliseconds left, rounded down, between 1 and INT_MAX.
int poll_millis(const Deadline& deadline) {
  // The lower bound matters: 0.4 ms left would round to 0 and make poll return at once, and a
  // negative value would make it wait without end.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
  if (ms < 1) return 1;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

Status set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  struct timeval tv {};
  // Splits the limit into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us. A limit of 0 turns the timeout off.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Error::os(errno);
  return ok();
}

// Steps 1 to 5 of a connect: the caller wraps every failure in
// "connect {path}".
Result<UniqueFd> open_connection(std::string_view path, std::string_view shown, std::chrono::milliseconds limit) {
  // The kernel would end the path at the first zero byte and could connect to a different socket
  // than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return Error("socket path contains NUL", ErrorKind::invalid_input);
  }
  struct sockaddr_un addr {};
  // The comparison leaves room for the terminating zero: with a 108-byte sun_path, 107 bytes are
  // the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return Error("socket path is too long", ErrorKind::invalid_input);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The terminating zero byte is counted in the address length.
  const auto addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno);

  // One deadline covers the whole loop, so retries do not extend the limit.
  const Deadline deadline = Deadline::after(limit);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), addr_len) == 0) break;
    const int err = errno;
    // An earlier round's connect has completed in the meantime, which counts as success.
    if (err == EISCONN) break;
    if (err == EINTR) continue;  // the connect goes on in the kernel; ask again
    if (err == EAGAIN) {
      // The listener's queue is full: nothing to poll for, so short sleeps.
      if (deadline.passed()) return connect_timed_out(shown);
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline.remaining(), kFullQueueStep));
      continue;
    }
    if (err != EINPROGRESS && err != EALREADY) return Error::os(err);
    if (deadline.passed()) return connect_timed_out(shown);
    struct pollfd pfd {fd.get(), POLLOUT, 0};
    const int n = ::poll(&pfd, 1, poll_millis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return connect_timed_out(shown);
    int pending = 0;
    socklen_t len = sizeof pending;
    // A writable socket only says that the attempt has ended or moved on; SO_ERROR tells how, and
    // reading it clears it.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return Error::os(errno);
    if (pending == 0) {
      // No pending error does not yet prove a connection. Having a peer does; without one the loop
      // calls connect again.
      struct sockaddr_un peer {};
      socklen_t peer_len = sizeof peer;
      if (::getpeername(fd.get(), reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0) break;
      continue;
    }
    if (pending == EAGAIN || pending == EINPROGRESS) continue;
    return Error::os(pending);
  }

  // Non-blocking mode was needed for the connect only. The frame reads and writes that follow must
  // block, as the socket timeouts take effect only on blocking calls.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::os(errno);
  return fd;
}

}  // namespace

namespace detail {

Result<UniqueFd> connect_path(std::string_view socket_path, const ControlTimeouts& timeouts) {
  const std::string shown = lossy_utf8(socket_path);
  UniqueFd fd = TRY(open_connection(socket_path, shown, timeouts.connect).context(connect_label(socket_path)));
  // These limits hold for each single read or write on the socket, not for the whole exchange.
  TRY(set_timeout(fd.get(), SO_RCVTIMEO, timeouts.io).context("set worker response deadline"));
  TRY(set_timeout(fd.get(), SO_SNDTIMEO, timeouts.io).context("set worker request deadline"));
  return fd;
}

}  // namespace detail

Result<UniqueFd> connect(const SessionRecord& record) { return detail::connect_path(record.socket_path, {}); }

Result<nlohmann::json> rpc_simple(const SessionRecord& record, const Operation& operation,
                                  std::optional<std::string_view> data, const ControlTimeouts& timeouts) {
  UniqueFd fd = TRY(detail::connect_path(record.socket_path, timeouts));
  const Request request = Request::create(record.id, operation);
  TRY(write_json(fd.get(), request));
  // The optional data follows the request as a frame of its own, and both are sent before the
  // reply is read.
  if (data) TRY(write_frame(fd.get(), kDataFrame, *data));

  auto frame = TRY(read_frame(fd.get()));
  if (!frame) return Error("worker closed connection", ErrorKind::eof);
  Response response = TRY(frame_json<Response>(std::move(*frame)));
  // The id ties the reply to this request. It is checked before the version, so a reply wrong in
  // both is reported as a mismatch.
  if (response.request_id != request.request_id) {
    return Error("response request id mismatch", ErrorKind::protocol);
  }
  // A reply in another protocol version may mean anything: never act on it.
  if (response.version != kProtocolVersion) {
    return Error(cat("unsupported response version ", response.version), ErrorKind::protocol);
  }
  return std::move(response).into_result();
}

Result<nlohmann::json> rpc_simple(const SessionRecord& record, const Operation& operation,
                                  std::optional<std::string_view> data) {
  return rpc_simple(record, operation, data, ControlTimeouts{});
}

// A zero timeout means no limit. A stream may stay quiet for longer than the request timeout,
// which would otherwise end it with an error.
Status clear_streaming_deadlines(int fd) {
  TRY(set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0)).context("clear attach streaming read deadline"));
  TRY(set_timeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(0)).context("clear attach streaming write deadline"));
  return ok();
}

Status SharedOutput::write_locked(std::string_view bytes) {
  MutexLock lock(mu_);
  // Once the output is sealed, later bytes are dropped and reported as success, so a writer that
  // comes late does not fail.
  if (sealed_) return ok();
  return write_all(fd_, bytes);
}

Status SharedOutput::write_final(std::string_view bytes) {
  MutexLock lock(mu_);
  if (sealed_) return ok();
  // Set before the write and under the same lock, so nothing can follow the final bytes, even when
  // writing them fails. A second final write is dropped too.
  sealed_ = true;
  return write_all(fd_, bytes);
}

}  // namespace vorsa
