// Process descriptors (pidfds).
//
// A pidfd refers to one process for as long as it is open, even after the
// process has exited and its pid was handed to another: a signal sent
// through it can never reach a later holder of the pid. Every signal this
// system sends to a process it did not just spawn goes through one.
#pragma once

#include <cstdint>

#include "lib/base/error.hpp"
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

}  // namespace vorsa
