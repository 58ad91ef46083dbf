/*
 * Wraps raw system calls in loops, so that a caller sees finished work or one error made from
 * errno. The write functions differ in how they choose between send() and write() and share
 * write_loop. read_to_end is built on read_some, and read_regular_file chains open_file, a status
 * check and read_to_end. An opened descriptor is handed over inside a UniqueFd, which closes it
 * when dropped.
 */
#include "lib/sys/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/file_status.hpp"

namespace vorsa {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // close is not retried: the fd is gone either way on Linux
  fd_ = fd;
}

namespace {
// `done` moves by what each call took, so a short write resumes at the first unsent byte: 4 taken
// of 10 leaves data + 4 and 6 to go. Empty data succeeds without a system call.
Status write_loop(int fd, std::string_view data, bool use_send) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n;
    if (use_send) {
      n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      // The caller said socket and the kernel disagrees: nothing was sent, so the same bytes go
      // again through write().
      if (n < 0 && errno == ENOTSOCK) {
        use_send = false;
        continue;
      }
    } else {
      n = ::write(fd, data.data() + done, data.size() - done);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    // Bytes are still to go here, so taking 0 as progress would loop for ever.
    if (n == 0) return Error::os(EIO);
    done += static_cast<size_t>(n);
  }
  return ok();
}
}  // namespace

bool is_socket(int fd) {
  const auto st = stat_fd(fd);
  return st && S_ISSOCK(st->st_mode);
}

Status write_all(int fd, std::string_view data) { return write_loop(fd, data, is_socket(fd)); }

Result<short> poll_one(int fd, short events, int timeout_ms) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n == 0) return static_cast<short>(0);
    if (n > 0) return p.revents;
    if (errno != EINTR) return Error::os(errno);
  }
}

Status write_all(int fd, std::string_view data, bool socket) { return write_loop(fd, data, socket); }

Status send_all(int fd, std::string_view data) { return write_loop(fd, data, true); }

Status read_exact(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error(cat("unexpected end of file after ", done, " of ", len, " bytes"), ErrorKind::eof);
    done += static_cast<size_t>(n);
  }
  return ok();
}

Result<size_t> read_some(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::os(errno);
  }
}

Result<std::string> read_to_end(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit is enough to know that it was passed.
    const size_t room = limit - out.size();
    // With limit 10 and 10 bytes held, room is 0 and one byte is asked for: end of file returns
    // the 10, one more byte fails below. The comparison also keeps room + 1 from wrapping at
    // SIZE_MAX.
    size_t n = TRY(read_some(fd, buf, room < sizeof buf ? room + 1 : sizeof buf));
    if (n == 0) return out;
    if (n > room) return Error(cat("file is larger than ", limit, " bytes"), ErrorKind::invalid_input);
    out.append(buf, n);
  }
}

Status ensure_standard_descriptors() {
  // In ascending order, so that the lowest free descriptor, which open()
  // takes, is the one being filled.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR);  // no O_CLOEXEC: a standard stream
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return Error::last_os("open /dev/null in place of a closed standard descriptor");
  }
  return ok();
}

Result<UniqueFd> open_file(const std::string& path, int flags, unsigned mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}

Result<std::string> read_regular_file(const std::string& path, size_t limit, int flags) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_NONBLOCK | flags));
  // Asked of the descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  const std::optional<struct stat> st = regular_file_stat(fd.get());
  if (!st) return Error("not a regular file", ErrorKind::invalid_input);
  if (const auto size = static_cast<uint64_t>(st->st_size); size > limit) {
    return Error(cat("file is larger than ", limit, " bytes (", size, " bytes)"), ErrorKind::invalid_input);
  }
  return read_to_end(fd.get(), limit);
}

Result<UniqueFd> open_at(int dirfd, const std::string& name, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is part of the open itself: set afterwards, it would leave a moment in which a
    // child started by another thread inherits the descriptor.
    int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Error::os(errno);
  }
}

}  // namespace vorsa
