/*
 * Creates Unix stream listeners and connections, and reads or sets a few socket options.
 * connect_unix() works on a non-blocking socket and loops over connect, poll and SO_ERROR until
 * the connection stands, an error is final or one shared deadline passes; only then is the
 * descriptor made blocking for its user. The option helpers work on a descriptor the caller
 * already has.
 */
#include "lib/sys/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <thread>

#include "lib/base/utf8.hpp"
#include "lib/sys/deadline.hpp"

namespace vorsa {

namespace {

using Clock = Deadline::Clock;

constexpr auto kFullQueueStep = std::chrono::milliseconds(10);

Error connect_timed_out(std::string_view path) {
  return Error(cat("connect ", lossy_utf8(path), " timed out"), ErrorKind::timed_out);
}

// Whole milliseconds left, rounded down, between 1 and INT_MAX.
int poll_millis(const Deadline& deadline) {
  // The floor of 1 keeps poll from returning at once on 0 or waiting forever on a negative value:
  // 2.7 ms left gives 2, 0.4 ms gives 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
  if (ms < 1) return 1;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace

Result<UniqueFd> listen_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which the zeroed addr already supplies.
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return Error::os(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Error::os(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::os(errno);
  return fd;
}

Result<UniqueFd> connect_unix(std::string_view path, std::chrono::milliseconds limit) {
  if (path.find('\0') != std::string_view::npos) {
    return Error("socket path contains NUL", ErrorKind::invalid_input);
  }
  struct sockaddr_un addr {};
  if (path.size() >= sizeof addr.sun_path) return Error("socket path is too long", ErrorKind::invalid_input);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The terminating zero byte is counted in the address length.
  const auto addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);

  // Non-blocking, so that a connect which cannot finish returns and the deadline is checked here.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::os(errno);

  // Set once before the loop, so retries share the limit instead of each starting it afresh.
  const Deadline deadline = Deadline::after(limit);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr), addr_len) == 0) break;
    const int err = errno;
    // An earlier attempt in this loop has completed meanwhile, which counts as success.
    if (err == EISCONN) break;
    if (err == EINTR) continue;  // the connect goes on in the kernel; ask again
    if (err == EAGAIN) {
      // The listener's queue is full: nothing to poll for, so short sleeps.
      if (deadline.passed()) return connect_timed_out(path);
      // The shorter of the two, so that the last sleep does not run far past the deadline: with 4
      // ms left it asks for 4, not 10.
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline.remaining(), kFullQueueStep));
      continue;
    }
    if (err != EINPROGRESS && err != EALREADY) return Error::os(err);
    if (deadline.passed()) return connect_timed_out(path);
    struct pollfd pfd {
      fd.get(), POLLOUT, 0
    };
    const int n = ::poll(&pfd, 1, poll_millis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return connect_timed_out(path);
    // Writability only says that the attempt has ended or can be retried; SO_ERROR tells how it
    // went, and reading it clears it.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) return Error::os(errno);
    // No pending error does not yet prove a connection. getpeername succeeds only on a connected
    // socket; otherwise connect is asked again.
    if (pending == 0) {
      struct sockaddr_un peer {};
      socklen_t peer_len = sizeof peer;
      if (::getpeername(fd.get(), reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0) break;
      continue;
    }
    if (pending == EAGAIN || pending == EINPROGRESS) continue;
    return Error::os(pending);
  }

  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::os(errno);
  return fd;
}

Result<uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::last_os("SO_PEERCRED");
  return uint32_t{cred.uid};
}

Status set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
  struct timeval tv {};
  // Whole seconds and the rest: 2500000 µs becomes 2 s and 500000 µs.
  tv.tv_sec = limit.count() / 1000000;
  tv.tv_usec = limit.count() % 1000000;
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Error::os(errno);
  return ok();
}

Result<std::chrono::milliseconds> socket_timeout(int fd, int option) {
  struct timeval tv {};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return Error::os(errno);
  // Adding 999 rounds up, so a short time-out does not read as 0, which means none: 1500 µs gives
  // 2 ms, 1 µs gives 1 ms.
  return std::chrono::milliseconds(int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 999) / 1000);
}

}  // namespace vorsa
