// The end of a session, carried out by its lifecycle thread, and the
// channel that the PTY reader and the child waiter report to it over.
//
// The end of a session, in this order: `exiting` when the exit status
// arrives; wait for the terminal to close and the containment to be empty
// (checked at least every 25 ms); the forced final history flush; the final
// record (`exited`, or `failed` when an error was recorded; retried until
// written); the hub finished (last flush, legacy log, screen.txt, final
// event to every client); cgroup and socket removed; open connections given
// 3 s; the runtime directory removed; exit status 0 with _exit, so no
// static destructor runs under live threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {

struct LifeEvent {
  struct PtyClosed {};
  struct Failed {
    Error error;
  };
  struct WaitFailed {
    Error error;
  };
  struct Exited {
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
  };
  std::variant<PtyClosed, Failed, WaitFailed, Exited> value;
};

// The channel of life events to the lifecycle thread; the senders are the
// PTY reader and the child waiter.
using LifeSender = ChannelSender<LifeEvent>;
using LifeReceiver = ChannelReceiver<LifeEvent>;
inline std::pair<LifeSender, LifeReceiver> make_life_channel() { return make_channel<LifeEvent>(); }

// Carries the session to its end from what `events` reports; ends with
// runtime->hooks.exit_process(0).
void run_lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events);

}  // namespace vorsa
