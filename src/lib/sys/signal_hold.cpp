/*
 * Blocks a set of signals for a stretch of work and lets that work collect them by polling.
 * engage() must succeed before caught() or check() can report a signal, and release() restores the
 * mask that engage() saved. end_by_signal() stands apart and needs no hold.
 */
#include "lib/sys/signal_hold.hpp"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vorsa {

SignalHold::SignalHold(std::span<const int> signals) {
  sigemptyset(&signals_);
  sigemptyset(&saved_);
  for (int sig : signals) sigaddset(&signals_, sig);
}

Status SignalHold::engage() {
  if (engaged_) return ok();
  sigset_t held;
  sigemptyset(&held);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&signals_, sig) != 1) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return Error::last_os("hold signals");
    // sa_handler is meaningful only without SA_SIGINFO, hence the flag test first.
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&held, sig);
  }
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &held, &saved_); rc != 0) return Error::os(rc).context("hold signals");
  // caught() waits on signals_, so it is narrowed to what this hold blocks; ignored signals drop
  // out.
  signals_ = held;
  engaged_ = true;
  return ok();
}

int SignalHold::caught() {
  if (caught_ != 0 || !engaged_) return caught_;
  // A zero timeout makes sigtimedwait a poll that returns at once.
  const struct timespec now {};
  for (;;) {
    const int sig = ::sigtimedwait(&signals_, nullptr, &now);
    if (sig > 0) {
      caught_ = sig;
      break;
    }
    if (errno != EINTR) break;  // EAGAIN: none is pending
  }
  return caught_;
}

Status SignalHold::check() {
  const int sig = caught();
  if (sig == 0) return ok();
  const char* name = ::sigabbrev_np(sig);
  return Error(name ? cat("interrupted by SIG", name) : cat("interrupted by signal ", sig), ErrorKind::cancelled);
}

void SignalHold::release() {
  if (!engaged_) return;
  (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  engaged_ = false;
}

void end_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  // Unblocking comes after the default disposition is set, because a pending instance acts the
  // moment it is unblocked.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace vorsa
