#include "vo/attach/attach_signals.hpp"

namespace vorsa {

Result<std::unique_ptr<AttachSignals>> AttachSignals::install(std::function<void()> on_signal,
                                                              SignalBridge::Sigaction set_action) {
  std::unique_ptr<AttachSignals> signals(new AttachSignals(TRY(SignalBridge::open("attach signal"))));
  TRY(signals->bridge_->install(kAttachSignals, "install attach signal", set_action));
  // The watcher runs with the signals blocked, so it never takes one itself.
  auto watcher = start_thread_blocking_attach_signals(
      "attach-signals", [bridge = signals->bridge_.get(), on_signal = std::move(on_signal)] {
        // A failed wait leaves the attach to its other ways out.
        if (auto sig = bridge->wait(); sig && *sig != 0) on_signal();
      });
  if (!watcher) return std::move(watcher).error();
  signals->watcher_ = std::move(*watcher);
  return signals;
}

void AttachSignals::stop_and_restore() {
  if (!watcher_) return;
  bridge_->stop();
  if (watcher_->joinable()) watcher_->join();
  watcher_.reset();
  bridge_->restore();
}

}  // namespace vorsa
