// The worker's five service threads.
//
//   vorsa-history-flush  persists the history every 500 ms and the time of
//                        the last output in session.json
//   vorsa-pty-reader     reads the terminal into the output hub
//   vorsa-child-waiter   waits for the workload's exit status, reaping the
//                        session's exited orphans meanwhile
//   vorsa-lifecycle      carries the session from running through exiting
//                        to its final record, then ends the process
//                        (lifecycle.hpp)
//   vorsa-termination    turns a termination signal into a kill of the workload
//
// The PTY reader and the child waiter report to the lifecycle thread over
// its channel (lifecycle.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/spawn.hpp"
#include "worker/lifecycle.hpp"
#include "worker/termination.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {

// The workload's process handle, handed from the start-up to the child
// waiter.
struct ChildSlot {
  Mutex mutex;
  std::optional<Child> child VORSA_GUARDED_BY(mutex);

  // The handle, leaving the slot empty: whichever of the child waiter and
  // the start-up's rollback takes it first owns it.
  std::optional<Child> take() {
    MutexLock lock(mutex);
    std::optional<Child> taken = std::move(child);
    child.reset();
    return taken;
  }
};

// Spawns the five threads behind `gate`, checking `termination` for a
// request before each. `reader_master` is the PTY reader's own duplicate of the
// terminal master. On Abort each thread releases what it was given; a
// failure here aborts the gate itself and joins the threads already made.
Result<std::vector<std::thread>> start_service_threads(const std::shared_ptr<WorkerRuntime>& runtime,
                                                       const std::shared_ptr<ThreadStart>& gate, UniqueFd reader_master,
                                                       std::shared_ptr<ChildSlot> slot,
                                                       const std::shared_ptr<SignalBridge>& termination);

}  // namespace vorsa
