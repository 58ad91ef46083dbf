#include "worker/termination.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/sys/thread.hpp"

namespace vorsa {

std::atomic<bool> TERMINATION_REQUESTED{false};
std::atomic<int> TERMINATION_EVENT_FD{-1};

void request_worker_termination(int) {
  // errno is saved: the handler may interrupt a thread between a failing
  // call and its reading of errno.
  int saved = errno;
  TERMINATION_REQUESTED.exchange(true);
  int fd = TERMINATION_EVENT_FD.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
  errno = saved;
}

Status create_termination_event_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::last_os("create worker termination eventfd");
  int old = TERMINATION_EVENT_FD.exchange(fd);
  if (old >= 0) ::close(old);
  return ok();
}

void close_termination_event_fd() {
  int fd = TERMINATION_EVENT_FD.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Status startup_checkpoint() {
  if (TERMINATION_REQUESTED.load()) {
    return Error("worker startup cancelled by termination signal", ErrorKind::cancelled);
  }
  return ok();
}

bool ThreadStart::await_start() {
  MutexLock lock(mutex_);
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
