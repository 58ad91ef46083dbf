/*
 * Carries a signal out of the handler into an ordinary thread through a pipe. install() creates
 * the pipe, publishes its write end in a process-wide atomic, installs the handlers and then
 * starts the reader thread; stop_and_restore() ends the reader before it undoes the rest. Because
 * that descriptor is one global, the code serves one installed bridge at a time. The reader shares
 * the recorded signal number with the bridge through a shared_ptr.
 */
#include "vo/signal_bridge.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

// The write end of the installed bridge's pipe, -1 while none is
// installed. The only thing the handler reads.
std::atomic<int> g_attach_signal_write_fd{-1};
// An atomic that used a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free);

void close_pipe(int& read_fd, int& write_fd) {
  if (read_fd >= 0) ::close(read_fd);
  if (write_fd >= 0) ::close(write_fd);
  read_fd = write_fd = -1;
}

// Reads signal numbers until the stop byte (0), the end of the pipe, or
// the first signal, which it records before calling `on_signal`.
void run_reader(int read_fd, std::shared_ptr<std::atomic<int>> recorded, std::function<void()> on_signal) {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    // Signal numbers start at 1, so 0 is free to mean stop.
    if (n <= 0 || b == 0) return;
    int expected = 0;
    // Only a 0 is replaced, so a number once recorded stays.
    recorded->compare_exchange_strong(expected, static_cast<int>(b));
    on_signal();
    return;
  }
}

}  // namespace

extern "C" void attach_cleanup_signal(int signal) {
  // write() may change errno while the interrupted code is about to test its own.
  const int saved_errno = errno;
  const int fd = g_attach_signal_write_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signal);
    (void)!::write(fd, &b, 1);
  }
  errno = saved_errno;
}

Result<std::unique_ptr<AttachSignalBridge>> AttachSignalBridge::install(std::function<void()> on_signal,
                                                                        Sigaction set_action) {
  std::unique_ptr<AttachSignalBridge> bridge(new AttachSignalBridge());
  bridge->set_action_ = set_action;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno).context("create attach signal pipe");
  int read_fd = fds[0], write_fd = fds[1];
  const int flags = ::fcntl(write_fd, F_GETFL);
  // Only the write end is non-blocking: a full pipe cannot hang the handler, while the reader
  // still sleeps in read().
  if (flags < 0 || ::fcntl(write_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    close_pipe(read_fd, write_fd);
    return Error::os(err).context("make attach signal pipe nonblocking");
  }
  // Published before the first handler goes in, so a signal that arrives at once already finds the
  // pipe.
  g_attach_signal_write_fd.store(write_fd);

  struct sigaction action {};
  action.sa_handler = attach_cleanup_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR and are retried by their callers
  for (int sig : kAttachSignals) {
    struct sigaction previous {};
    if (set_action(sig, &action, &previous) != 0) {
      const int err = errno;
      // The descriptors are still locals here, so the bridge's destructor will see write_fd_ as -1
      // and do nothing; this path has to undo everything itself.
      for (auto it = bridge->saved_.rbegin(); it != bridge->saved_.rend(); ++it) {
        (void)set_action(it->first, &it->second, nullptr);
      }
      bridge->saved_.clear();
      g_attach_signal_write_fd.store(-1);
      close_pipe(read_fd, write_fd);
      return Error::os(err).context(cat("install attach signal ", sig));
    }
    bridge->saved_.emplace_back(sig, previous);
  }
  // From here stop_and_restore() owns the cleanup, including when the thread fails to start.
  bridge->read_fd_ = read_fd;
  bridge->write_fd_ = write_fd;

  // The reader runs with the signals blocked, so it never takes one itself.
  auto reader = start_thread_blocking_attach_signals(
      "attach-signals", [read_fd, recorded = bridge->signal_, on_signal = std::move(on_signal)]() mutable {
        run_reader(read_fd, std::move(recorded), std::move(on_signal));
      });
  if (!reader) {
    bridge->stop_and_restore();
    return std::move(reader).error();
  }
  bridge->reader_ = std::move(*reader);
  return bridge;
}

void AttachSignalBridge::stop_and_restore() {
  if (write_fd_ < 0) return;
  const unsigned char stop = 0;
  (void)!::write(write_fd_, &stop, 1);
  // The join also waits for a running on_signal, so that callback must not call this method.
  if (reader_) {
    if (reader_->joinable()) reader_->join();
    reader_.reset();
  }
  // Cleared before the pipe closes, so a later handler run cannot write to a reused descriptor
  // number.
  g_attach_signal_write_fd.store(-1);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) (void)set_action_(it->first, &it->second, nullptr);
  saved_.clear();
  close_pipe(read_fd_, write_fd_);
}

AttachSignalBlock::AttachSignalBlock() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kAttachSignals) sigaddset(&block, sig);
  // The whole earlier mask is kept, so a signal that was already blocked stays blocked after the
  // destructor.
  pthread_sigmask(SIG_BLOCK, &block, &saved_);
}

AttachSignalBlock::~AttachSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace vorsa
