/*
 * Cancels the start-up once a termination signal was caught, and holds service threads at a gate
 * until one release tells them to run or abort.
 */
#include "worker/termination.hpp"

#include "lib/sys/thread.hpp"

namespace vorsa {

Status startup_checkpoint(const SignalBridge& termination) {
  if (termination.caught() != 0) {
    return Error("worker startup cancelled by termination signal", ErrorKind::cancelled);
  }
  return ok();
}

bool ThreadStart::await_start() {
  MutexLock lock(mutex_);
  // The state is tested under the mutex before any sleep, so a thread arriving after the release
  // passes straight through.
  lock.wait(changed_, [&]() VORSA_REQUIRES(mutex_) { return state_ != State::waiting; });
  return state_ == State::go;
}

void ThreadStart::release(State state) {
  {
    MutexLock lock(mutex_);
    state_ = state;
  }
  changed_.notify_all();
}

Result<std::thread> spawn_startup_thread(const std::string& name, std::shared_ptr<ThreadStart> gate,
                                         std::function<void()> body, std::function<void()> on_abort) {
  return start_thread(name, [gate = std::move(gate), body = std::move(body), on_abort = std::move(on_abort)] {
    if (gate->await_start()) {
      body();
    } else if (on_abort) {
      on_abort();
    }
  });
}

}  // namespace vorsa
