#include "worker/service_threads.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/process/process_tree.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"
#include "worker/memory_release.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kFlushInterval = 500ms;
constexpr size_t kPtyReadBuffer = 32768;
constexpr std::chrono::milliseconds kOrphanReapInterval{500};

// ---- history flush ---------------------------------------------------------

void run_periodic_flush(const std::shared_ptr<WorkerRuntime>& runtime) {
  WorkerRuntime& rt = *runtime;
  uint64_t persisted = 0;
  QuietTrim trim;
  while (!rt.hooks.stop()) {
    std::this_thread::sleep_for(kFlushInterval);
    if (auto flushed = rt.hub->flush_history(false); !flushed) {
      log_worker_line(cat("flush history: ", flushed.error().to_string()));
    }
    if (auto persisted_lines = rt.persist_entered_lines(false); !persisted_lines) {
      log_worker_line(persisted_lines.error().to_string());
    }
    // Once output and connections have gone quiet, what they freed goes
    // back to the system.
    trim.tick(rt.last_output_ms.load() + rt.connections_served.load());
    uint64_t last = rt.last_output_ms.load();
    if (last == 0 || last == persisted) continue;
    if (auto written = rt.record_activity(last); written) {
      persisted = last;
    } else {
      log_worker_line(cat("persist activity: ", written.error().to_string()));
    }
  }
}

// ---- PTY reader ------------------------------------------------------------

void run_pty_reader(UniqueFd master, const std::shared_ptr<WorkerRuntime>& runtime, LifeSender events) {
  WorkerRuntime& rt = *runtime;
  // One buffer for the session: what outlives a read is copied out of it.
  std::vector<char> buffer(kPtyReadBuffer);
  for (;;) {
    // The terminal blocks, so output is waited for in read() itself; only
    // while an input write has made it non-blocking (WorkerRuntime::send)
    // is it polled for.
    ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{master.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          events.send({LifeEvent::Failed{Error::os(errno).context("read PTY")}});
          return;
        }
        continue;
      }
      if (errno == EIO) {
        // Linux reports EIO once the last slave descriptor is closed.
        events.send({LifeEvent::PtyClosed{}});
        return;
      }
      events.send({LifeEvent::Failed{Error::os(errno).context("read PTY")}});
      return;
    }
    if (n == 0) {
      events.send({LifeEvent::PtyClosed{}});
      return;
    }
    rt.last_output_ms.store(now_ms());
    if (auto published = rt.hub->publish(std::string_view(buffer.data(), static_cast<size_t>(n))); !published) {
      events.send({LifeEvent::Failed{std::move(published).error().context("persist output")}});
      return;
    }
  }
}

// ---- child waiter ----------------------------------------------------------

void run_child_waiter(Child child, LifeSender events) {
  // Until the leader exits, orphans of the session that exited are reaped
  // on every tick, so that they do not pile up as zombies while it runs.
  while (child.pidfd() >= 0) {
    auto ready = pidfd_wait_events(child.pidfd(), Deadline::after(kOrphanReapInterval));
    if (!ready || *ready != 0) break;  // the wait below still reports the leader
    if (auto reaped = reap_adopted_orphans_except(child.pid()); !reaped) {
      log_worker_line(cat("reap adopted orphans: ", reaped.error().to_string()));
    }
  }
  auto status = child.wait();
  if (!status) {
    events.send({LifeEvent::WaitFailed{std::move(status).error().context("wait workload")}});
    return;
  }
  LifeEvent::Exited exited;
  if (WIFEXITED(*status)) exited.code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) exited.signal = WTERMSIG(*status);
  events.send({exited});
}

// Takes the handle out of the slot first (an empty slot sends nothing).
void run_child_waiter_from_slot(ChildSlot& slot, LifeSender events) {
  std::optional<Child> child = slot.take();
  if (child) run_child_waiter(std::move(*child), std::move(events));
}

// ---- termination -----------------------------------------------------------

// Waits for `termination` to take a signal, then kills the workload.
void run_termination_monitor(const std::shared_ptr<WorkerRuntime>& runtime,
                             const std::shared_ptr<SignalBridge>& termination) {
  auto waited = termination->wait();
  if (!waited) {
    log_worker_line(cat("wait for termination request: ", waited.error().to_string()));
    return;
  }
  if (*waited == 0) return;  // stopped: no request will come
  if (auto killed = runtime->kill(SIGTERM, 500); !killed) {
    log_worker_line(cat("terminate contained workload: ", killed.error().to_string()));
    if (auto forced = runtime->kill(SIGKILL, 0); !forced)
      log_worker_line(cat("kill contained workload: ", forced.error().to_string()));
  }
}

}  // namespace

// ---- start -----------------------------------------------------------------

// NOLINTNEXTLINE(readability-function-size): the five threads in start order, each beside what its abort releases.
Result<std::vector<std::thread>> start_service_threads(const std::shared_ptr<WorkerRuntime>& runtime,
                                                       const std::shared_ptr<ThreadStart>& gate, UniqueFd reader_master,
                                                       std::shared_ptr<ChildSlot> slot,
                                                       const std::shared_ptr<SignalBridge>& termination) {
  auto [sender, receiver] = make_life_channel();
  // std::function needs copyable captures: the move-only inputs ride in
  // shared holders that the abort path empties.
  auto master = std::make_shared<UniqueFd>(std::move(reader_master));
  auto reader_events = std::make_shared<std::optional<LifeSender>>(sender);
  auto waiter_events = std::make_shared<std::optional<LifeSender>>(sender);
  auto lifecycle_events = std::make_shared<std::optional<LifeReceiver>>(std::move(receiver));
  {
    LifeSender drop = std::move(sender);  // only the two producers stay
  }
  // Each thread in start order: its role, its body, and what its abort
  // releases.
  struct Role {
    const char* name;
    std::function<void()> body;
    std::function<void()> on_abort;
  };
  const auto& rt = runtime;
  Role roles[] = {
      {"history-flush", [rt] { run_periodic_flush(rt); }, {}},
      {"pty-reader",
       [rt, master, reader_events] {
         LifeSender events = std::move(**reader_events);
         reader_events->reset();
         run_pty_reader(std::move(*master), rt, std::move(events));
       },
       [master, reader_events] {
         master->reset();
         reader_events->reset();
       }},
      {"child-waiter",
       [slot = std::move(slot), waiter_events] {
         LifeSender events = std::move(**waiter_events);
         waiter_events->reset();
         run_child_waiter_from_slot(*slot, std::move(events));
       },
       [waiter_events] { waiter_events->reset(); }},
      {"lifecycle",
       [rt, lifecycle_events] {
         LifeReceiver events = std::move(**lifecycle_events);
         lifecycle_events->reset();
         run_lifecycle(rt, std::move(events));
       },
       [lifecycle_events] { lifecycle_events->reset(); }},
      {"termination", [rt, termination] { run_termination_monitor(rt, termination); }, {}},
  };
  std::vector<std::thread> threads;
  for (Role& role : roles) {
    Status spawned = startup_checkpoint(*termination);
    if (spawned) {
      auto thread = spawn_startup_thread(role.name, gate, std::move(role.body), std::move(role.on_abort));
      if (thread)
        threads.push_back(std::move(*thread));
      else
        spawned = std::move(thread).error();
    }
    if (!spawned) {
      // Threads already spawned wait at the gate: abort it and join them,
      // so each has released what it was given (the reader's master, its
      // share of the runtime) before the start-up rolls back and the
      // process ends.
      release_startup_threads(*gate, ThreadStart::State::abort);
      for (auto& t : threads) t.join();
      return std::move(spawned).error();
    }
  }
  return threads;
}

}  // namespace vorsa
