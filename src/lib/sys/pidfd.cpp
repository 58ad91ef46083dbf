#include "lib/sys/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vorsa {

Result<UniqueFd> pidfd_open(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return Error::os(ESRCH);
  // Raw system calls: glibc 2.36 declares the wrappers without C linkage.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (fd < 0) return Error::os(errno);
  return UniqueFd(fd);
}

Status pidfd_send_signal(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u) != 0) return Error::os(errno);
  return ok();
}

Result<short> pidfd_poll_events(int pidfd) {
  for (;;) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0) return static_cast<short>(0);
    if (n > 0) return p.revents;
    if (errno != EINTR) return Error::os(errno);
  }
}

}  // namespace vorsa
