// Turns SIGTERM, SIGHUP, SIGQUIT and SIGINT during an attach into its
// orderly end, so the terminal is restored before the signal takes effect.
//
// A SignalBridge takes the signals; a watcher thread waits on it and calls
// the attach's stop callback on the first one (which ends the frame loop).
// Once the attach has restored the terminal it stops the watcher, which
// puts the previous dispositions back, and raises the caught signal again:
// with the default disposition the program still ends by that signal; one
// that was ignored before the attach stays ignored.
//
// The handlers are installed without SA_RESTART: a blocking call the
// signal interrupts fails with EINTR, and every blocking call of the attach
// retries on it. The attach's other threads run with these signals blocked
// (start_thread_blocking_attach_signals), so a process-directed signal
// lands on the calling thread.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/sys/signals.hpp"
#include "lib/sys/thread.hpp"

namespace vorsa {

inline constexpr int kAttachSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

class AttachSignals {
 public:
  // Installs the handlers (in the order of kAttachSignals) and starts the
  // watcher. Errors: "create attach signal eventfd", "install attach signal
  // {n}" (each over the system error); a failed install puts back what it
  // had changed. `set_action` is sigaction, replaceable by tests.
  static Result<std::unique_ptr<AttachSignals>> install(std::function<void()> on_signal,
                                                        SignalBridge::Sigaction set_action = ::sigaction);
  ~AttachSignals() { stop_and_restore(); }
  AttachSignals(const AttachSignals&) = delete;
  AttachSignals& operator=(const AttachSignals&) = delete;

  // Stops the watcher and restores the previous dispositions (the last
  // installed first). Does nothing the second time.
  void stop_and_restore();
  // The first signal caught, 0 while none.
  int signal() const { return bridge_->caught(); }

 private:
  explicit AttachSignals(std::unique_ptr<SignalBridge> bridge) : bridge_(std::move(bridge)) {}

  std::unique_ptr<SignalBridge> bridge_;
  std::optional<std::thread> watcher_;
};

// start_thread for the attach's threads: they never take the attach
// signals, which stay with the calling thread.
template <typename F>
Result<std::thread> start_thread_blocking_attach_signals(std::string_view role, F body) {
  SignalBlock block(kAttachSignals);
  return start_thread(role, std::move(body));
}

}  // namespace vorsa
