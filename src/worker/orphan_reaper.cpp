#include "worker/orphan_reaper.hpp"

#include <sys/wait.h>

#include <cerrno>

namespace vorsa {

Result<size_t> reap_adopted_orphans(pid_t leader) {
  size_t reaped = 0;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return reaped;
      return Error::last_os("reap adopted workload descendant");
    }
    if (info.si_pid == 0 || info.si_pid == leader) return reaped;
    // Only the child just looked at is reaped, by its pid: it is a zombie
    // child of ours, so the pid cannot have been reused meanwhile.
    siginfo_t gone{};
    if (::waitid(P_PID, static_cast<id_t>(info.si_pid), &gone, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR || errno == ECHILD) continue;
      return Error::last_os("reap adopted workload descendant");
    }
    ++reaped;
  }
}

}  // namespace vorsa
