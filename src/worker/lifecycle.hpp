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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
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

namespace detail {
struct LifeChannelState {
  Mutex mutex;
  std::condition_variable changed;
  std::deque<LifeEvent> events VORSA_GUARDED_BY(mutex);
  size_t senders VORSA_GUARDED_BY(mutex) = 0;
};
}  // namespace detail

// One producer end; copies count as more producers.
class LifeSender {
 public:
  explicit LifeSender(std::shared_ptr<detail::LifeChannelState> state);
  LifeSender(const LifeSender& o);
  LifeSender(LifeSender&& o) noexcept : state_(std::move(o.state_)) {}
  LifeSender& operator=(const LifeSender&) = delete;
  LifeSender& operator=(LifeSender&&) = delete;
  ~LifeSender();
  void send(LifeEvent event);

 private:
  std::shared_ptr<detail::LifeChannelState> state_;
};

class LifeReceiver {
 public:
  explicit LifeReceiver(std::shared_ptr<detail::LifeChannelState> state) : state_(std::move(state)) {}
  struct Received {
    std::optional<LifeEvent> event;
    bool disconnected = false;  // no event, and no producer is left
  };
  // Blocks for the next event.
  Received recv();
  // Waits at most `timeout`; neither an event nor disconnected: timed out.
  Received recv_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::LifeChannelState> state_;
};

std::pair<LifeSender, LifeReceiver> make_life_channel();

// Carries the session to its end from what `events` reports; ends with
// runtime->hooks.exit_process(0).
void run_lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events);

}  // namespace vorsa
