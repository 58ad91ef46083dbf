// Owned file descriptors and I/O loops that retry EINTR and short writes.
//
// Every descriptor the system opens is close-on-exec: a leaked lock or
// socket descriptor in a child keeps a lock held or a peer connected after
// its owner has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "lib/base/error.hpp"

namespace vorsa {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying EINTR and partial writes. Uses send() with
// MSG_NOSIGNAL on sockets so a closed peer never raises SIGPIPE.
Status write_all(int fd, std::string_view data);
// The same for a descriptor written often, with is_socket's answer asked
// once: no fstat per write.
Status write_all(int fd, std::string_view data, bool socket);
// Whether `fd` is a socket.
bool is_socket(int fd);
// poll() on one descriptor for `events`, sleeping `timeout_ms` at most (0:
// not at all, -1: no bound); EINTR retries with the same time-out. The
// returned events (POLLHUP and POLLERR whatever was asked), 0 on time-out.
Result<short> poll_one(int fd, short events, int timeout_ms);
// Like write_all but always through send(MSG_NOSIGNAL).
Status send_all(int fd, std::string_view data);
// Reads exactly `len` bytes; a clean end of file before that is ErrorKind::eof.
Status read_exact(int fd, void* buf, size_t len);
// One read, retrying EINTR; returns 0 at end of file.
Result<size_t> read_some(int fd, void* buf, size_t len);
// Reads until end of file. More than `limit` bytes is its one failure of
// kind ErrorKind::invalid_input ("file is larger than {limit} bytes"),
// known after reading at most limit + 1 bytes: a file that grows, or a
// stream that goes on, is not read further.
Result<std::string> read_to_end(int fd, size_t limit = SIZE_MAX);

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null (read and
// write) in place of each one that is closed. Each program calls it first,
// before it opens anything else: otherwise the first socket, lock or file it
// opens becomes a standard stream, and a read of standard input or a
// message to standard error goes to that object instead. The three stay
// inheritable: they are the standard streams, which a child is meant to get.
Status ensure_standard_descriptors();

// Opens a file (O_CLOEXEC always added), retrying EINTR.
Result<UniqueFd> open_file(const std::string& path, int flags, unsigned mode = 0);
Result<UniqueFd> open_at(int dirfd, const std::string& name, int flags, unsigned mode = 0);

// Reads the whole regular file at `path`, opened with O_RDONLY, O_NONBLOCK
// (a FIFO in its place is refused, not waited on) and `flags` (O_NOFOLLOW,
// say). Its status refuses it before a byte is read when it is anything
// but a regular file ("not a regular file"; a link to /dev/zero would never
// end) or holds more than `limit` bytes ("file is larger than {limit}
// bytes ({size} bytes)"; a huge sparse file costs no disk but all the time
// of reading it), both of kind ErrorKind::invalid_input; one that grows past
// `limit` meanwhile fails as read_to_end says. The open's error is the
// plain OS error.
Result<std::string> read_regular_file(const std::string& path, size_t limit, int flags = 0);

}  // namespace vorsa
