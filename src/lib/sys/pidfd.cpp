/*
 * Turns a reusable pid into a descriptor that stays with one process, and reads that process's end
 * from poll events. PinnedProcess::pin has to come first: signal, exited and wait_exited then work
 * through the descriptor it stored and use the pid just for messages. Both exit checks pass their
 * events to exited_from_events, so they judge them alike.
 */
#include "lib/sys/pidfd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "lib/sys/proc.hpp"

namespace vorsa {

Result<UniqueFd> pidfd_open(int64_t pid) {
  // Checked before the cast to pid_t, which is 32 bits wide: 4294967297 would otherwise be cut
  // down to pid 1.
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

namespace {

// The poll time-out of the time left, rounded up so that a wait never ends
// before its deadline.
int poll_timeout(const Deadline& deadline) {
  // With 0.2 ms left this gives 1; cut to 0, it would make the wait loop spin until the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline.remaining()).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

Result<short> pidfd_poll_events(int pidfd) { return poll_one(pidfd, POLLIN, 0); }

Result<short> pidfd_wait_events(int pidfd, Deadline deadline) {
  for (;;) {
    const short events = TRY(poll_one(pidfd, POLLIN, poll_timeout(deadline)));
    // A poll may time out early because poll_timeout caps it at INT_MAX milliseconds, so no events
    // before the deadline means another round.
    if (events != 0 || deadline.passed()) return events;
  }
}

bool process_alive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  auto fd = pidfd_open(pid);
  if (!fd) {
    if (fd.error().is_os(ESRCH)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
  auto events = pidfd_poll_events(fd->get());
  // A failed poll proves no exit, so it counts as alive.
  return !events || *events == 0;
}

Result<std::optional<PinnedProcess>> PinnedProcess::pin(int64_t pid) {
  using None = std::optional<PinnedProcess>;
  if (pid <= 0 || pid > INT32_MAX) return None();
  auto first = process_start_time_ticks(pid);
  if (!first) {
    if (error_is_not_found(first.error())) return None();
    return std::move(first).error().context(cat("identify process ", pid));
  }
  auto fd = pidfd_open(pid);
  if (!fd) {
    if (fd.error().is_os(ESRCH)) return None();
    return std::move(fd).error().context(cat("open pidfd for process ", pid));
  }
  // From here every return closes the new pidfd, unless it is kept.
  auto second = process_start_time_ticks(pid);
  if (!second) {
    if (error_is_not_found(second.error())) return None();
    return std::move(second).error().context(cat("recheck process ", pid, " identity"));
  }
  // Say the first reading gave 5000, that process ended, and the pid went to one started at 7200
  // before the pidfd was opened: the second reading gives 7200, and the pidfd, which holds the
  // newcomer, is closed.
  if (*second != *first) return None();
  return None(PinnedProcess{*first, static_cast<uint32_t>(pid), std::move(fd).value()});
}

Status PinnedProcess::signal(int sig) const {
  auto sent = pidfd_send_signal(pidfd.get(), sig);
  // The process is already gone, so the signal has nothing left to do.
  if (!sent && sent.error().is_os(ESRCH)) return ok();
  return sent;
}

namespace {

// Whether the process has exited, from the events of its pidfd.
Result<bool> exited_from_events(short events, uint32_t pid) {
  if (events == 0) return false;
  if (events & (POLLIN | POLLHUP)) return true;
  char hex[16];
  // Going through unsigned short stops sign extension: the top bit alone prints as 0x8000, not
  // 0xffff8000.
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(static_cast<unsigned short>(events)));
  return Error(cat("unexpected pidfd poll events for process ", pid, ": ", hex));
}

}  // namespace

Result<bool> PinnedProcess::exited() const { return exited_from_events(TRY(pidfd_poll_events(pidfd.get())), pid); }

Result<bool> PinnedProcess::wait_exited(Deadline deadline) const {
  return exited_from_events(TRY(pidfd_wait_events(pidfd.get(), deadline)), pid);
}

}  // namespace vorsa
