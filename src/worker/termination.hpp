// The worker's termination request and the start gate of its service threads.
//
// A SIGTERM, SIGINT, SIGHUP or SIGQUIT to the worker only sets
// TERMINATION_REQUESTED and adds 1 to the termination eventfd: the handler
// may interrupt any thread inside any call, so it touches nothing but these
// two lock-free atomics and makes one write(2). The start-up checks the flag between its steps; the
// termination thread waits on the eventfd and turns the request into a kill
// of the contained workload.
//
// The start gate holds the service threads back until the start-up has
// committed the session (Go), or tells them to return without running when
// the start-up failed (Abort).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"

namespace vorsa {

// Set by the handler, never reset once true (the preparation sets it false
// before the handler is installed).
extern std::atomic<bool> TERMINATION_REQUESTED;
// The termination eventfd (close-on-exec, non-blocking, counter 0), or -1.
extern std::atomic<int> TERMINATION_EVENT_FD;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// The handler of the terminating signals.
void request_worker_termination(int signo);

// Creates the eventfd and publishes it in TERMINATION_EVENT_FD.
Status create_termination_event_fd();
// Puts TERMINATION_EVENT_FD back to -1 and closes the eventfd.
void close_termination_event_fd();

// Fails with "worker startup cancelled by termination signal" once a
// termination was requested.
Status startup_checkpoint();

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
