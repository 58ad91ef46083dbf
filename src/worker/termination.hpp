// The worker's termination request and the start gate of its service threads.
//
// A SIGTERM, SIGINT, SIGHUP or SIGQUIT to the worker is taken by its
// termination bridge (a SignalBridge, opened by the preparation and kept for
// the whole process): the start-up looks at it between its steps, and the
// termination thread waits on it and turns the request into a kill of the
// contained workload.
//
// The start gate holds the service threads back until the start-up has
// committed the session (Go), or tells them to return without running when
// the start-up failed (Abort).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/sys/signals.hpp"

namespace vorsa {

// Fails with "worker startup cancelled by termination signal" once
// `termination` has taken a signal.
Status startup_checkpoint(const SignalBridge& termination);

class ThreadStart {
 public:
  enum class State { waiting, go, abort };

  // Waits while Waiting; true for Go, false for Abort.
  bool await_start();
  // Sets Go or Abort and wakes every waiter.
  void release(State state);

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  State state_ VORSA_GUARDED_BY(mutex_) = State::waiting;
};

inline void release_startup_threads(ThreadStart& gate, ThreadStart::State state) { gate.release(state); }

// Starts a thread (start_thread: named "vorsa-<name>") that waits at the
// gate and runs `body` only on Go; on Abort it runs `on_abort` instead,
// which releases what the body was given.
// The gate is shared: a thread may still be leaving it after the start-up
// that released it has gone on.
Result<std::thread> spawn_startup_thread(const std::string& name, std::shared_ptr<ThreadStart> gate,
                                         std::function<void()> body, std::function<void()> on_abort = {});

}  // namespace vorsa
