#include "support/pid_reuse.hpp"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorsa::test {

std::optional<Child> child_at_pid(pid_t pid, std::string* why) {
  struct clone_args args {};
  pid_t tid = pid;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&tid);
  args.set_tid_size = 1;
  long rc = ::syscall(SYS_clone3, &args, sizeof args);
  if (rc < 0) {
    if (why) *why = std::string("clone3 with set_tid: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (rc == 0) {
    for (;;) ::pause();
  }
  return Child(static_cast<pid_t>(rc));
}

}  // namespace vorsa::test
