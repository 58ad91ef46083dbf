/*
 * Collects the exit status of child workers on one detached background thread. A hand-off moves
 * the handle into a channel while holding the registry's lock, starting the thread if there is no
 * sender yet; the loop takes handles out into a list of its own and polls them. A refused send is
 * how the hand-off learns that the thread is gone.
 */
#include "api/start/worker_reaper.hpp"

#include <unistd.h>

#include <vector>

#include "lib/sys/fd.hpp"
#include "lib/sys/thread.hpp"

namespace vorsa {

void worker_reaper_loop(ReaperReceiver receiver) {
  std::vector<Child> watched;
  for (;;) {
    if (watched.empty()) {
      auto got = receiver.receive();
      if (!got.value) return;
      watched.push_back(std::move(*got.value));
    }
    // Takes in what is already queued without sleeping, so that new workers join this pass. A
    // disconnection also ends this inner loop; a later receive acts on it.
    for (;;) {
      auto more = receiver.receive(std::chrono::milliseconds(0));
      if (!more.value) break;
      watched.push_back(std::move(*more.value));
    }

    for (auto it = watched.begin(); it != watched.end();) {
      auto status = it->try_wait();
      if (status && !*status) {
        ++it;
        continue;
      }
      if (!status) {
        // The reaper's report: a failure to write it has nowhere else to go.
        (void)write_all(STDERR_FILENO,
                        cat("vorsa: wait for worker ", it->pid(), " failed: ", status.error().to_string(), "\n"));
      }
      it = watched.erase(it);  // reaped, or given up: its descriptors close here
    }
    if (watched.empty()) continue;

    // Doubles as the sleep between polls: a new handle ends it at once, and a time-out only leads
    // to the next pass.
    auto got = receiver.receive(kReaperPollInterval);
    if (got.value) {
      watched.push_back(std::move(*got.value));
    } else if (got.disconnected) {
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
  // A failure to start returns here before `child` is touched, so the caller still owns the
  // handle.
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
  registry.sender.reset();
  const pid_t pid = refused_again->pid();
  child.emplace(std::move(*refused_again));
  return Error(cat("worker reaper exited before accepting worker ", pid));
}

}  // namespace vorsa
