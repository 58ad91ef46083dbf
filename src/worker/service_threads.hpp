// The worker's five service threads and the end of a session.
//
//   vorsa-history-flush  persists the history every 500 ms and the time of
//                        the last output in session.json
//   vorsa-pty-reader     reads the terminal into the output hub
//   vorsa-child-waiter   waits for the workload's exit status, reaping the
//                        session's exited orphans meanwhile
//   vorsa-lifecycle      carries the session from running through exiting
//                        to its final record, then ends the process
//   vorsa-termination    turns a termination signal into a kill of the workload
//
// The PTY reader and the child waiter report to the lifecycle thread over
// one unbounded channel. The end of a session, in this order: `exiting`
// when the exit status arrives; wait for the terminal to close and the
// containment to be empty (checked at least every 25 ms); the forced final
// history flush; the final record (`exited`, or `failed` when an error was
// recorded; retried until written); the hub finished (last flush, legacy
// log, screen.txt, final event to every client); cgroup and socket
// removed; open connections given 3 s; the runtime directory removed; exit
// status 0 with _exit, so no static destructor runs under live threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/mutex.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/spawn.hpp"
#include "worker/termination.hpp"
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

// The workload's process handle, handed from the start-up to the child
// waiter.
struct ChildSlot {
  Mutex mutex;
  std::optional<Child> child VORSA_GUARDED_BY(mutex);
};

void run_periodic_flush(const std::shared_ptr<WorkerRuntime>& runtime);
void run_pty_reader(UniqueFd master, const std::shared_ptr<WorkerRuntime>& runtime, LifeSender events);
void run_child_waiter(Child child, LifeSender events);
// Takes the handle out of the slot first (an empty slot sends nothing).
void run_child_waiter_from_slot(ChildSlot& slot, LifeSender events);
// Waits for `termination` to take a signal, then kills the workload.
void run_termination_monitor(const std::shared_ptr<WorkerRuntime>& runtime,
                             const std::shared_ptr<SignalBridge>& termination);
// Ends with runtime->hooks.exit_process(0).
void run_lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events);

// Spawns the five threads behind `gate`, checking `termination` for a
// request before each. `reader_master` is the PTY reader's own duplicate of the
// terminal master. On Abort each thread releases what it was given; a
// failure here aborts the gate itself and joins the threads already made.
Result<std::vector<std::thread>> start_service_threads(const std::shared_ptr<WorkerRuntime>& runtime,
                                                       const std::shared_ptr<ThreadStart>& gate, UniqueFd reader_master,
                                                       std::shared_ptr<ChildSlot> slot,
                                                       std::shared_ptr<SignalBridge> termination);

}  // namespace vorsa
