// Child processes held by a pidfd from the moment they exist.
//
// The child is created with clone(CLONE_PIDFD), so there is no window in
// which its pid could be reaped by someone else and reused before we hold
// it. Every signal goes through the pidfd; once the child has been reaped
// the handle remembers its status and refuses to signal (a raw-pid kill of
// a reaped child could hit an unrelated process). The child starts with
// default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

enum class Stdio { inherit, null, pipe };

struct Command {
  std::string program;            // executed as given (no PATH search); also argv[0]
  std::vector<std::string> args;  // argv[1..]
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
};

class Child {
 public:
  // Starts the command. A program that cannot be executed is reported here
  // (the exec error travels back through a close-on-exec pipe).
  static Result<Child> spawn(const Command& command);
  // Takes over a child that the caller created itself with
  // clone(CLONE_PIDFD): its pid and the pidfd the kernel returned.
  static Child adopt(pid_t pid, UniqueFd pidfd);

  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // Closes the descriptors; never waits (an unreaped child stays a zombie
  // until someone reaps it).
  ~Child() = default;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // The reading end of a piped standard output (invalid otherwise).
  UniqueFd& stdout_pipe() { return stdout_; }

  // Sends a signal through the pidfd. Once reaped: ErrorKind::invalid_input.
  Status kill(int sig);
  // Reaps the child if it has exited; its wait status (as from waitpid) or
  // none while it runs. After reaping, returns the remembered status.
  Result<std::optional<int>> try_wait();
  // Blocks until the child has exited and reaps it.
  Result<int> wait();
  bool reaped() const { return status_.has_value(); }
  std::optional<int> status() const { return status_; }

 private:
  Result<std::optional<int>> wait_impl(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  std::optional<int> status_;
};

// Kills a child with SIGKILL (a failure is ignored) unless it was already
// reaped, and reaps it on a short-lived detached thread that then closes its
// descriptors. Falls back to reaping on the calling thread when no thread
// can be started.
void kill_and_reap_in_background(Child child);

// Fails unless this process can wait for its own children: SIGCHLD must be
// neither ignored nor flagged SA_NOCLDWAIT (the kernel would reap them).
Status ensure_sigchld_compatible_for_child_management();

}  // namespace vorsa
