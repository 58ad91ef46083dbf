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
#pragma once

#include <signal.h>

#include <span>

#include "lib/base/error.hpp"

namespace vorsa {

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

}  // namespace vorsa
