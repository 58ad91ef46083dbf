// Turns SIGTERM, SIGHUP, SIGQUIT and SIGINT during an attach into its
// orderly end, so the terminal is restored before the signal takes effect.
//
// The handler only writes the signal's number as one byte into a
// non-blocking pipe. A reader thread takes the first one, records it and
// calls the attach's stop callback (which ends the frame loop). Once the
// attach has restored the terminal it stops the bridge, which puts the
// previous dispositions back, and raises the recorded signal again: with
// the default disposition the program still ends by that signal; one that
// was ignored before the attach stays ignored.
//
// The handlers are installed without SA_RESTART: a blocking call the
// signal interrupts fails with EINTR, and every blocking call of the attach
// retries on it. The attach's other threads run with these signals blocked
// (start_thread_blocking_attach_signals), so a process-directed signal
// lands on the calling thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/thread.hpp"

namespace vorsa {

inline constexpr int kAttachSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

class AttachSignalBridge {
 public:
  using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);

  // Installs the handlers (in the order of kAttachSignals) and starts the
  // reader. Errors: "create attach signal pipe", "make attach signal pipe
  // nonblocking", "install attach signal {n}" (each over the system error);
  // a failed install puts back what it had changed. `set_action` is
  // sigaction, replaceable by tests.
  static Result<std::unique_ptr<AttachSignalBridge>> install(std::function<void()> on_signal,
                                                             Sigaction set_action = ::sigaction);
  ~AttachSignalBridge() { stop_and_restore(); }
  AttachSignalBridge(const AttachSignalBridge&) = delete;
  AttachSignalBridge& operator=(const AttachSignalBridge&) = delete;

  // Stops the reader, restores the previous dispositions (the last
  // installed first) and closes the pipe. Does nothing the second time.
  void stop_and_restore();
  // The first signal caught, 0 while none.
  int signal() const { return signal_->load(); }

 private:
  AttachSignalBridge() = default;

  std::optional<std::thread> reader_;
  std::vector<std::pair<int, struct sigaction>> saved_;
  std::shared_ptr<std::atomic<int>> signal_ = std::make_shared<std::atomic<int>>(0);
  int read_fd_ = -1;
  int write_fd_ = -1;
  Sigaction set_action_ = ::sigaction;
};

// The handler itself: one byte, the signal's number, into the installed
// bridge's pipe.
extern "C" void attach_cleanup_signal(int signal);

// Blocks the attach signals in the calling thread while it lives, so that
// threads started meanwhile inherit the block.
class AttachSignalBlock {
 public:
  AttachSignalBlock();
  ~AttachSignalBlock();
  AttachSignalBlock(const AttachSignalBlock&) = delete;
  AttachSignalBlock& operator=(const AttachSignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// start_thread for the attach's threads: they never take the attach
// signals, which stay with the calling thread.
template <typename F>
Result<std::thread> start_thread_blocking_attach_signals(std::string_view role, F body) {
  AttachSignalBlock block;
  return start_thread(role, std::move(body));
}

}  // namespace vorsa
