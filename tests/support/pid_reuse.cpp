/*
 * Lets a test put a new process at a pid that another one just held. kill_until_freed ends the old
 * process and waits for its number; child_at_pid then requests that number from the kernel.
 */
#include "support/pid_reuse.hpp"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa::test {

std::optional<Child> child_at_pid(pid_t pid, std::string* why) {
  struct clone_args args {};
  pid_t tid = pid;
  args.exit_signal = SIGCHLD;
  // set_tid points to an array with one pid per nested namespace; a size of 1 chooses only the
  // innermost.
  args.set_tid = reinterpret_cast<uint64_t>(&tid);
  args.set_tid_size = 1;
  long rc = ::syscall(SYS_clone3, &args, sizeof args);
  if (rc < 0) {
    if (why) *why = std::string("clone3 with set_tid: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (rc == 0) {
    // The child must never return, or a second copy of the test would run on.
    for (;;) ::pause();
  }
  return Child(static_cast<pid_t>(rc));
}

::testing::AssertionResult kill_until_freed(pid_t pid) {
  // Taken before the kill: the same pid with a different start time is a newcomer. An unreaped
  // zombie keeps its start time, so it still counts as holding the pid.
  auto start = process_start_time_ticks(pid);
  if (!start) return ::testing::AssertionFailure() << "start time of " << pid << ": " << start.error().to_string();
  {
    auto fd = pidfd_open(pid);
    if (!fd) return ::testing::AssertionFailure() << "pidfd of " << pid << ": " << fd.error().to_string();
    if (!pidfd_send_signal(fd->get(), SIGKILL)) return ::testing::AssertionFailure() << "cannot kill " << pid;
  }
  if (!wait_until([&] {
        auto st = read_process_stat(pid);
        return st && (!*st || (*st)->start_time_ticks != *start);
      }))
    return ::testing::AssertionFailure() << "pid " << pid << " was not freed";
  return ::testing::AssertionSuccess();
}

}  // namespace vorsa::test
