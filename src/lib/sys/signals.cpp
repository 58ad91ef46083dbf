#include "lib/sys/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace vorsa {

namespace {

// The bridge whose handlers are installed, and the number of handlers
// running: restore() waits for none before the bridge may go.
std::atomic<SignalBridge*> g_installed_bridge{nullptr};
std::atomic<int> g_running_handlers{0};

}  // namespace

extern "C" void signal_bridge_handler(int signal) {
  // errno is saved: the handler may interrupt a thread between a failing
  // call and its reading of errno.
  const int saved_errno = errno;
  g_running_handlers.fetch_add(1);
  if (SignalBridge* bridge = g_installed_bridge.load()) bridge->deliver(signal);
  g_running_handlers.fetch_sub(1);
  errno = saved_errno;
}

Result<std::unique_ptr<SignalBridge>> SignalBridge::open(std::string_view name) {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) return Error::last_os(cat("create ", name, " eventfd"));
  return std::unique_ptr<SignalBridge>(new SignalBridge(std::move(event)));
}

Status SignalBridge::install(std::span<const int> signals, std::string_view what, Sigaction set_action) {
  // Published before the first handler is in place: a signal that comes at
  // once already finds the descriptor.
  SignalBridge* expected = nullptr;
  if (!g_installed_bridge.compare_exchange_strong(expected, this) && expected != this) {
    return Error("signal handlers are installed by another bridge", ErrorKind::invalid_input);
  }
  installed_ = true;
  set_action_ = set_action;
  struct sigaction action {};
  action.sa_handler = signal_bridge_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR and are retried by their callers
  for (int sig : signals) {
    struct sigaction previous {};
    if (set_action(sig, &action, &previous) != 0) {
      const int err = errno;
      restore();
      return Error::os(err).context(cat(what, " ", sig));
    }
    saved_.emplace_back(sig, previous);
  }
  return ok();
}

void SignalBridge::restore() {
  // The dispositions first: a signal that comes meanwhile is still
  // delivered here rather than lost between the two steps. Putting back a
  // disposition that was read from the same signal cannot fail.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)set_action_(it->first, &it->second, nullptr);
  saved_.clear();
  if (!std::exchange(installed_, false)) return;
  g_installed_bridge.store(nullptr);
  while (g_running_handlers.load() != 0) ::sched_yield();
}

namespace {

// Adds 1 to the eventfd. The one failure, a counter at its maximum, leaves
// the descriptor readable anyway.
void wake_event(int event_fd) {
  const uint64_t one = 1;
  (void)!::write(event_fd, &one, sizeof one);
}

}  // namespace

void SignalBridge::deliver(int sig) {
  int none = 0;
  caught_.compare_exchange_strong(none, sig);
  wake_event(event_.get());
}

void SignalBridge::stop() {
  stopped_.store(true);
  wake_event(event_.get());
}

Result<int> SignalBridge::wait() {
  for (;;) {
    if (const int sig = caught_.load()) return sig;
    if (stopped_.load()) return 0;
    TRY(poll_one(event_.get(), POLLIN, -1).context("wait for signal event"));
    uint64_t counter = 0;
    if (::read(event_.get(), &counter, sizeof counter) < 0 && errno != EAGAIN && errno != EINTR) {
      return Error::last_os("read signal event");
    }
  }
}

SignalBlock::SignalBlock(std::span<const int> signals) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : signals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

SignalBlock::~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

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
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&held, sig);
  }
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &held, &saved_); rc != 0) return Error::os(rc).context("hold signals");
  signals_ = held;
  engaged_ = true;
  return ok();
}

int SignalHold::caught() {
  if (caught_ != 0 || !engaged_) return caught_;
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
  const auto name = signal_name(sig);
  return Error(name ? cat("interrupted by SIG", *name) : cat("interrupted by signal ", sig), ErrorKind::cancelled);
}

void SignalHold::release() {
  if (!engaged_) return;
  // Fails only for an invalid `how`.
  (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  engaged_ = false;
}

void end_by_signal(int sig) {
  // Each step fails only for an invalid signal, and the process ends below
  // whatever they did.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

std::optional<std::string_view> signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  if (!name) return std::nullopt;
  return std::string_view(name);
}

std::optional<int> nameable_signal(std::string_view name) {
  static constexpr int kNameable[] = {SIGHUP, SIGINT, SIGQUIT, SIGKILL, SIGUSR1, SIGUSR2, SIGTERM};
  for (int sig : kNameable) {
    if (signal_name(sig) == name) return sig;
  }
  return std::nullopt;
}

Status normalize_sigchld_for_child_management() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGCHLD, &sa, nullptr) != 0) return Error::last_os("restore SIGCHLD default disposition");
  return ok();
}

Status ensure_sigchld_compatible_for_child_management() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return Error::last_os("inspect SIGCHLD disposition");
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
    return Error("SIGCHLD disposition is SIG_IGN; in-process session startup requires child wait ownership");
  }
  if (current.sa_flags & SA_NOCLDWAIT) {
    return Error("SIGCHLD disposition uses SA_NOCLDWAIT; in-process session startup requires child wait ownership");
  }
  return ok();
}

}  // namespace vorsa
