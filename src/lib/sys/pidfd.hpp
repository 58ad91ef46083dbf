// Process descriptors (pidfds), and processes pinned by one.
//
// A pidfd refers to one process for as long as it is open, even after the
// process has exited and its pid was handed to another: a signal sent
// through it can never reach a later holder of the pid. Every signal this
// system sends to a process it did not just spawn goes through one.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/base/error.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// pidfd_open(pid, 0), close-on-exec. A pid of 0 or less, or above INT32_MAX,
// names no process and fails with ESRCH without reaching the kernel.
Result<UniqueFd> pidfd_open(int64_t pid);

// pidfd_send_signal(pidfd, sig, NULL, 0); the plain OS error on failure
// (ESRCH once the process has been reaped).
Status pidfd_send_signal(int pidfd, int sig);

// Polls the pidfd for readability without blocking, retrying EINTR; the
// returned events (0 when none: the process still runs). POLLIN means the
// process has exited.
Result<short> pidfd_poll_events(int pidfd);
// The same, but sleeps until the pidfd is readable or `deadline` passes
// (0 then).
Result<short> pidfd_wait_events(int pidfd, Deadline deadline);

// Whether a process has the pid and has not exited. An exited process that
// its parent has not reaped yet (a zombie) keeps its pid, and kill(pid, 0)
// still reaches it, yet it runs nothing: its pidfd polls readable, as it
// does once the last thread of a process has ended (a process whose first
// thread alone has ended lives on). A pid of 0 or above INT32_MAX names no
// process. Doubts answer true: when no pidfd can be had but the pid may be
// taken, kill(pid, 0) decides (EPERM counts as alive).
bool process_alive(int64_t pid);

// A process held by a pidfd, and the start time that proves which process
// that is.
//
// Pinning reads the start time of the pid, opens the pidfd, and reads the
// start time again. When the two readings agree, the pidfd holds the very
// process that had the pid when the caller looked (a process cannot end and
// have its pid reused without the start time changing). Whatever the caller
// proves afterwards (that the process is still listed in a tree or a
// cgroup, that its start time is a recorded one) is then proved of the
// process the pidfd holds.
struct PinnedProcess {
  // None when no process has the pid, or when it changed hands while it
  // was being pinned (the process looked at has gone). Other failures of
  // the two readings or of the pidfd are errors.
  static Result<std::optional<PinnedProcess>> pin(int64_t pid);

  // Sends `sig` through the pidfd. A process already reaped counts as
  // signalled; signal 0 only proves that signalling through the pidfd
  // works. Other failures: the plain OS error.
  Status signal(int sig) const;
  // Whether the process has exited (a zombie has): POLLIN or POLLHUP on the
  // pidfd; any other event is an error.
  Result<bool> exited() const;
  // Sleeps until the process has exited or `deadline` passes; whether it
  // has exited, as exited() tells.
  Result<bool> wait_exited(Deadline deadline) const;

  uint64_t start_time_ticks = 0;
  uint32_t pid = 0;
  UniqueFd pidfd;
};

}  // namespace vorsa
