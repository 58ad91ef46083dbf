/*
 * Feeds child workers through a channel to a detached thread that polls them until they have
 * exited. The two ends share a mutex, a queue and one open flag each, and closing an end is what
 * tells the other. The loop returns once the sender is closed and the queue is empty; a send to a
 * closed receiver gives the child back, and the hand-off answers that by starting a fresh thread.
 */
#include "api/worker_reaper.hpp"

#include <unistd.h>

#include <vector>

#include "lib/sys/fd.hpp"
#include "lib/sys/thread.hpp"

namespace vorsa {

ReaperSender& ReaperSender::operator=(ReaperSender&& o) noexcept {
  if (this != &o) {
    // Closing the old channel first tells its receiver that no more will come; otherwise it would
    // wait on a flag nobody sets.
    close();
    channel_ = std::move(o.channel_);
  }
  return *this;
}

ReaperSender::~ReaperSender() { close(); }

void ReaperSender::close() {
  // An end that was closed or assigned from has no channel left, so closing it again does nothing.
  if (!channel_) return;
  {
    MutexLock lock(channel_->mu);
    channel_->sender_open = false;
  }
  channel_->cv.notify_all();
  channel_.reset();
}

std::optional<Child> ReaperSender::send(Child child) {
  {
    MutexLock lock(channel_->mu);
    // Checked under the same lock as the push, so a child is either refused here or queued where
    // the receiver's destructor will find it.
    if (!channel_->receiver_open) return child;
    channel_->queue.push_back(std::move(child));
  }
  channel_->cv.notify_one();
  return std::nullopt;
}

ReaperReceiver::~ReaperReceiver() {
  if (!channel_) return;
  std::deque<Child> left;
  {
    MutexLock lock(channel_->mu);
    channel_->receiver_open = false;
    left.swap(channel_->queue);
  }
  // `left` releases its handles here, outside the lock.
}

// `closed` must not be null, as it is written on each call. Without a limit, an empty result means
// the sender is closed; with one, it may also be a time-out, and `closed` tells the two apart.
std::optional<Child> ReaperReceiver::receive(std::optional<std::chrono::milliseconds> limit, bool* closed) {
  *closed = false;
  MutexLock lock(channel_->mu);
  auto ready = [&]() VORSA_REQUIRES(channel_->mu) { return !channel_->queue.empty() || !channel_->sender_open; };
  if (limit) {
    lock.wait_for(channel_->cv, *limit, ready);
  } else {
    lock.wait(channel_->cv, ready);
  }
  // The queue is looked at before the flag, so children sent before the sender closed are still
  // delivered.
  if (!channel_->queue.empty()) {
    Child child = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return child;
  }
  *closed = !channel_->sender_open;
  return std::nullopt;
}

std::pair<ReaperSender, ReaperReceiver> make_reaper_channel() {
  auto channel = std::make_shared<detail::ReaperChannel>();
  return {ReaperSender(channel), ReaperReceiver(channel)};
}

void worker_reaper_loop(ReaperReceiver receiver) {
  std::vector<Child> watched;
  bool closed = false;
  for (;;) {
    if (watched.empty()) {
      auto child = receiver.receive(std::nullopt, &closed);
      if (!child) return;
      watched.push_back(std::move(*child));
    }
    while (auto more = receiver.receive(std::chrono::milliseconds(0), &closed)) watched.push_back(std::move(*more));

    for (auto it = watched.begin(); it != watched.end();) {
      auto status = it->try_wait();
      // Still running: the wait gave no error, but no status yet either.
      if (status && !*status) {
        ++it;
        continue;
      }
      if (!status) {
        (void)write_all(STDERR_FILENO,
                        cat("vorsa: wait for worker ", it->pid(), " failed: ", status.error().to_string(), "\n"));
      }
      it = watched.erase(it);  // reaped, or given up: its descriptors close here
    }
    if (watched.empty()) continue;

    auto child = receiver.receive(kReaperPollInterval, &closed);
    if (child) {
      watched.push_back(std::move(*child));
    } else if (closed) {
      return;
    }
  }
}

WorkerReaperRegistry& WorkerReaperRegistry::process() {
  static WorkerReaperRegistry* registry = new WorkerReaperRegistry;
  return *registry;
}

namespace {

Result<ReaperSender> start_reaper() {
  auto [sender, receiver] = make_reaper_channel();
  auto thread = start_thread("worker-reaper",
                             [receiver = std::move(receiver)]() mutable { worker_reaper_loop(std::move(receiver)); });
  if (!thread) {
    const int err = thread.error().os_errno();
    return (err ? Error::os(err) : std::move(thread).error()).context("spawn worker reaper");
  }
  thread->detach();
  return std::move(sender);
}

}  // namespace

Status hand_off_worker(WorkerReaperRegistry& registry, std::optional<Child>& child) {
  MutexLock lock(registry.mu);
  if (!registry.sender) registry.sender.emplace(TRY(start_reaper()));
  auto refused = registry.sender->send(std::move(*child));
  child.reset();
  if (!refused) return ok();

  // The reaper has ended: replace it once.
  registry.sender.reset();
  auto replacement = start_reaper();
  if (!replacement) {
    child.emplace(std::move(*refused));
    return std::move(replacement).error();
  }
  registry.sender.emplace(std::move(*replacement));
  auto refused_again = registry.sender->send(std::move(*refused));
  if (!refused_again) return ok();
  // Without a sender, the next hand-off starts a new thread instead of sending to this ended one.
  registry.sender.reset();
  const pid_t pid = refused_again->pid();
  child.emplace(std::move(*refused_again));
  return Error(cat("worker reaper exited before accepting worker ", pid));
}

}  // namespace vorsa
