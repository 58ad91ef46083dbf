// What the programs do with the signals sent to them, in one place.
//
// SignalBridge  signals turned into a descriptor: the worker's termination
//               request, the attach client's orderly end
// SignalBlock   signals blocked in the calling thread for a scope, so that
//               the threads it starts meanwhile never take them
// SignalHold    signals held over a stretch of work (a start) and taken at
//               its poll points
// end_by_signal ends the process by a signal it caught earlier
// SIGCHLD       the disposition a process that waits for its own children
//               needs, set and checked
// signal_name   the names of signals, read and written
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// Signals turned into a descriptor that one thread waits on.
//
// The handler may interrupt any thread inside any call, so it touches only
// lock-free atomics and makes one write(2): it keeps the first signal it
// takes and adds 1 to the bridge's eventfd. It is installed without
// SA_RESTART: a blocking call it interrupts fails with EINTR, which every
// caller retries, and an interrupted wait looks at caught() again. A
// handler rather than a signalfd: a signalfd needs the signals blocked in
// every thread, and neither program's calls would then be interrupted.
//
// Dispositions belong to the process, so the handlers of one bridge at a
// time are installed; any number of bridges may exist, and deliver() works
// on each (a request that did not come as a signal).
class SignalBridge {
 public:
  using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);

  // The eventfd (close-on-exec, non-blocking, counter 0); no handler yet.
  // Errors: "create {name} eventfd" over the system error.
  static Result<std::unique_ptr<SignalBridge>> open(std::string_view name);
  ~SignalBridge() { restore(); }
  SignalBridge(const SignalBridge&) = delete;
  SignalBridge& operator=(const SignalBridge&) = delete;

  // Makes this the bridge the handler reaches and installs the handler for
  // `signals`, in their order. A failure puts back what it changed: "{what}
  // {n}" over the system error, or "signal handlers are installed by
  // another bridge". `set_action` is sigaction, replaceable by tests.
  Status install(std::span<const int> signals, std::string_view what, Sigaction set_action = ::sigaction);
  // Puts back the dispositions install() replaced, the last first, then
  // waits out a handler still running on another thread. Does nothing the
  // second time.
  void restore();

  // What the handler does for `sig`: the first one is kept, and the
  // descriptor becomes readable. Async-signal-safe.
  void deliver(int sig);
  // The first signal delivered, 0 while none.
  int caught() const { return caught_.load(); }
  // Ends wait() with 0, now and later.
  void stop();
  // Blocks until a signal is delivered (its number) or stop() (0). Errors:
  // "wait for signal event", "read signal event" over the system error.
  Result<int> wait();
  // The eventfd: its counter is the number of deliveries not yet read.
  int fd() const { return event_.get(); }

 private:
  explicit SignalBridge(UniqueFd event) : event_(std::move(event)) {}

  UniqueFd event_;
  std::atomic<int> caught_{0};
  std::atomic<bool> stopped_{false};
  std::vector<std::pair<int, struct sigaction>> saved_;
  Sigaction set_action_ = ::sigaction;
  bool installed_ = false;
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<SignalBridge*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// The handler itself: the installed bridge's deliver(signal), nothing when
// no bridge is installed.
extern "C" void signal_bridge_handler(int signal);

// Blocks `signals` in the calling thread while it lives, so that threads
// started meanwhile inherit the block.
class SignalBlock {
 public:
  explicit SignalBlock(std::span<const int> signals);
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// Signals held over a stretch of work that must either finish or be undone
// as a whole, such as a start: its worker, record and directories.
//
// While engaged, the signals are blocked in the calling thread: one that
// arrives stays pending instead of acting at once, and the work takes it at
// its own poll points (caught()), where it can still undo what it did.
// Threads started meanwhile inherit the block, so a signal sent to the
// process is never acted on by one of them. A signal that is ignored when
// the hold is engaged is left alone: blocked, it would be queued instead of
// discarded. Released, the thread's previous mask is back; a signal that
// arrived after the last caught() then acts as it would have.
class SignalHold {
 public:
  // Not engaged yet: nothing is blocked.
  explicit SignalHold(std::span<const int> signals);
  ~SignalHold() { release(); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // Blocks the signals that are not ignored; "hold signals" over the
  // system error. Does nothing once engaged.
  Status engage();
  // The first held signal that arrived, taken from the pending ones when
  // none was taken before; 0 while none has (and while not engaged).
  int caught();
  // caught() as the error of the work it cuts short: "interrupted by
  // SIG{NAME}", of kind cancelled.
  Status check();
  // Puts the previous mask back. Does nothing when not engaged.
  void release();

 private:
  sigset_t signals_;
  sigset_t saved_;
  bool engaged_ = false;
  int caught_ = 0;
};

// Ends the process by `sig`, as if it had acted on arrival: its default
// disposition back, unblocked in the calling thread, raised. Should the
// process outlive that, it exits with status 128 + sig.
[[noreturn]] void end_by_signal(int sig);

// The name of signal `sig` without its "SIG" ("TERM"), as the C library
// knows it; none for a number that names no signal.
std::optional<std::string_view> signal_name(int sig);
// The signal named `name` exactly (upper case, no "SIG"), of those a user
// may send by name: HUP, INT, QUIT, KILL, USR1, USR2 and TERM. None for any
// other name.
std::optional<int> nameable_signal(std::string_view name);

// SIGCHLD back to its default action: an inherited "ignore" would let the
// kernel reap children and break every wait for an exit status.
Status normalize_sigchld_for_child_management();
// Fails unless this process can wait for its own children: SIGCHLD must be
// neither ignored nor flagged SA_NOCLDWAIT (the kernel would reap them).
Status ensure_sigchld_compatible_for_child_management();

}  // namespace vorsa
