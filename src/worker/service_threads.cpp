#include "worker/service_threads.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "lib/process/process_tree.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"
#include "worker/memory_release.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kFlushInterval = 500ms;
constexpr auto kContainmentPoll = 25ms;
constexpr auto kForcedCleanupTimeout = 2s;
constexpr auto kConnectionGrace = 3s;
constexpr auto kFirstRecordRetry = 500ms;
constexpr auto kMaxRecordRetry = 30000ms;
constexpr size_t kPtyReadBuffer = 32768;
constexpr std::chrono::milliseconds kOrphanReapInterval{500};

void set_running(WorkerRuntime& rt, bool running) { rt.set_workload_running(running); }

}  // namespace

// ---- channel ---------------------------------------------------------------

LifeSender::LifeSender(std::shared_ptr<detail::LifeChannelState> state) : state_(std::move(state)) {
  MutexLock lock(state_->mutex);
  ++state_->senders;
}

LifeSender::LifeSender(const LifeSender& o) : state_(o.state_) {
  MutexLock lock(state_->mutex);
  ++state_->senders;
}

LifeSender::~LifeSender() {
  if (!state_) return;
  {
    MutexLock lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
}

void LifeSender::send(LifeEvent event) {
  {
    MutexLock lock(state_->mutex);
    state_->events.push_back(std::move(event));
  }
  state_->changed.notify_all();
}

LifeReceiver::Received LifeReceiver::recv() {
  MutexLock lock(state_->mutex);
  lock.wait(state_->changed,
            [&]() VORSA_REQUIRES(state_->mutex) { return !state_->events.empty() || state_->senders == 0; });
  if (state_->events.empty()) return {std::nullopt, true};
  LifeEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return {std::move(e), false};
}

LifeReceiver::Received LifeReceiver::recv_for(std::chrono::milliseconds timeout) {
  MutexLock lock(state_->mutex);
  lock.wait_for(state_->changed, timeout,
                [&]() VORSA_REQUIRES(state_->mutex) { return !state_->events.empty() || state_->senders == 0; });
  if (state_->events.empty()) return {std::nullopt, state_->senders == 0};
  LifeEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return {std::move(e), false};
}

std::pair<LifeSender, LifeReceiver> make_life_channel() {
  auto state = std::make_shared<detail::LifeChannelState>();
  return {LifeSender(state), LifeReceiver(state)};
}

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

void run_child_waiter_from_slot(ChildSlot& slot, LifeSender events) {
  std::optional<Child> child;
  {
    MutexLock lock(slot.mutex);
    child = std::move(slot.child);
    slot.child.reset();
  }
  if (child) run_child_waiter(std::move(*child), std::move(events));
}

// ---- termination -----------------------------------------------------------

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
    (void)runtime->kill(SIGKILL, 0);
  }
}

// ---- lifecycle -------------------------------------------------------------

namespace {

class Lifecycle {
 public:
  Lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events)
      : rt_(*runtime), events_(std::move(events)) {}

  void run() {
    bool forced = false, after_wait_failure = false;
    for (;;) {
      LifeReceiver::Received got;
      if (exit_ && pty_closed_) {
        got = events_.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kContainmentPoll));
        if (got.disconnected) std::this_thread::sleep_for(kContainmentPoll);
      } else {
        got = events_.recv();
        if (got.disconnected) {
          forced = true;
          break;
        }
      }
      if (got.event) {
        if (auto* wf = std::get_if<LifeEvent::WaitFailed>(&got.event->value)) {
          fail(std::move(wf->error));
          forced = after_wait_failure = true;
          break;
        }
        handle(*got.event);
      }
      if (exit_ && containment_check()) break;
    }
    bool empty = true;
    if (forced) empty = forced_cleanup(after_wait_failure);
    final_phase(empty);
  }

 private:
  // The session's error, made of what went wrong in order; none while
  // nothing did.
  std::optional<Error> error() const {
    if (errors_.empty()) return std::nullopt;
    return Error::composite(errors_);
  }
  void add_error(Error e) { errors_.push_back(std::move(e)); }
  // Noted only while nothing else has gone wrong.
  void note_first_error(Error e) {
    if (errors_.empty()) add_error(std::move(e));
  }
  // The terminal or the wait failed: that alone is the session's error. The
  // terminal is closed and every client told.
  void fail(Error e) {
    errors_.clear();
    errors_.push_back(std::move(e));
    rt_.close_terminal();
    rt_.hub->fail_subscribers(errors_.front().to_string());
  }

  void handle(LifeEvent& event) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, LifeEvent::PtyClosed>) {
            rt_.close_terminal();
            pty_closed_ = true;
          } else if constexpr (std::is_same_v<E, LifeEvent::Failed>) {
            // The workload is not killed: the session still waits for it.
            fail(std::move(e.error));
            pty_closed_ = true;
          } else if constexpr (std::is_same_v<E, LifeEvent::Exited>) {
            (void)rt_.update_record([](SessionRecord& r) { r.phase = Phase::exiting; });
            exit_ = e;
          }
        },
        event.value);
  }

  // True once the terminal is closed and nothing of the session is alive.
  bool containment_check() {
    if (auto reaped = reap_adopted_orphans(); !reaped) {
      note_first_error(std::move(reaped).error().context("reap descendants"));
    }
    auto populated = rt_.workload_populated();
    if (!populated) {
      note_first_error(std::move(populated).error().context("inspect descendants"));
      return false;
    }
    set_running(rt_, *populated);
    return pty_closed_ && !*populated;
  }

  Status kill_until_empty() {
    auto serial = rt_.serialize_kills();
    auto containment = rt_.containment();
    TRY(containment->kill_until_empty(
        Deadline::after(kForcedCleanupTimeout),
        {.kill = cat("kill failed lifecycle ", containment->noun()),
         .timeout = "proving failed lifecycle containment empty",
         .after_kill = [] { return reap_adopted_orphans().context("reap failed lifecycle descendants"); }}));
    set_running(rt_, false);
    return ok();
  }

  bool forced_cleanup(bool after_wait_failure) {
    if (!after_wait_failure) errors_.assign(1, Error("workload lifecycle channel disconnected"));
    if (auto killed = kill_until_empty(); !killed) {
      add_error(std::move(killed).error().context("containment cleanup unproven"));
      return false;
    }
    return true;
  }

  void write_final_record(bool empty, const ExitInfo& info) {
    std::optional<std::string> failure;
    if (auto e = error()) failure = e->to_string();
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRecordRetry);
    for (;;) {
      auto written = rt_.update_record([&](SessionRecord& r) {
        r.phase = failure ? Phase::failed : Phase::exited;
        r.containment_empty = empty;
        r.exit = info;
        r.error = failure;
      });
      if (written) return;
      log_worker_line(
          cat("persist final session state: ", written.error().to_string(), "; retrying in ", delay.count(), " ms"));
      std::this_thread::sleep_for(delay);
      delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRecordRetry);
    }
  }

  void final_phase(bool empty) {
    ExitInfo info;
    if (exit_) {
      info.code = exit_->code;
      info.signal = exit_->signal;
    }
    // Only this thread takes the cgroup: the copy is the runtime's.
    const std::optional<Cgroup> cg = rt_.cgroup();
    info.oom_killed = cg ? cg->oom_killed() : false;
    std::optional<Cgroup> taken;
    if (empty) taken = rt_.take_cgroup();
    info.exited_at_ms = now_ms();
    if (auto flushed = rt_.hub->flush_history(true); !flushed) {
      add_error(std::move(flushed).error().context("persist final history"));
    }
    write_final_record(empty, info);
    if (!empty) {
      auto e = error();
      rt_.hub->fail_subscribers(e ? e->to_string() : "containment cleanup was not proven");
      taken = wait_for_delayed_proof();
    }
    rt_.hub->finish(OutputEvent{OutputEvent::Exit{info}});
    end_steps(taken);
  }

  // The session stays up, reaping and checking every 25 ms, until its
  // containment is proven empty; the record then says so.
  std::optional<Cgroup> wait_for_delayed_proof() {
    for (;;) {
      std::this_thread::sleep_for(kContainmentPoll);
      if (auto reaped = reap_adopted_orphans(); !reaped) {
        log_worker_line(cat("reap after lifecycle failure: ", reaped.error().to_string()));
      }
      auto populated = rt_.workload_populated();
      if (!populated) {
        log_worker_line(cat("inspect failed lifecycle containment: ", populated.error().to_string()));
        continue;
      }
      if (*populated) continue;
      auto written = rt_.update_record([](SessionRecord& r) { r.containment_empty = true; });
      if (!written) {
        log_worker_line(cat("persist delayed containment proof: ", written.error().to_string()));
        continue;
      }
      set_running(rt_, false);
      return rt_.take_cgroup();
    }
  }

  void end_steps(const std::optional<Cgroup>& taken) {
    if (taken) taken->cleanup();
    rt_.session_ending.store(true);
    ::unlink(rt_.socket_path.c_str());
    Deadline grace = Deadline::after(kConnectionGrace);
    while (rt_.live_connections.load() != 0 && !grace.passed()) std::this_thread::sleep_for(kContainmentPoll);
    std::error_code ignored;
    std::filesystem::remove_all(rt_.runtime_session_dir, ignored);
    rt_.hooks.exit_process(0);
  }

  WorkerRuntime& rt_;
  LifeReceiver events_;
  std::optional<LifeEvent::Exited> exit_;
  bool pty_closed_ = false;
  std::vector<Error> errors_;
};

}  // namespace

void run_lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events) {
  Lifecycle(runtime, std::move(events)).run();
}

// ---- start -----------------------------------------------------------------

Result<std::vector<std::thread>> start_service_threads(const std::shared_ptr<WorkerRuntime>& runtime,
                                                       const std::shared_ptr<ThreadStart>& gate, UniqueFd reader_master,
                                                       std::shared_ptr<ChildSlot> slot,
                                                       std::shared_ptr<SignalBridge> termination) {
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
  std::vector<std::thread> threads;
  auto spawn = [&](const char* name, std::function<void()> body, std::function<void()> on_abort) -> Status {
    TRY(startup_checkpoint(*termination));
    threads.push_back(TRY(spawn_startup_thread(name, gate, std::move(body), std::move(on_abort))));
    return ok();
  };
  auto fail = [&](Error e) -> Error {
    // Threads already spawned wait at the gate: abort it and join them, so
    // each has released what it was given (the reader's master, its share
    // of the runtime) before the start-up rolls back and the process ends.
    release_startup_threads(*gate, ThreadStart::State::abort);
    for (auto& t : threads) t.join();
    return e;
  };
  const auto& rt = runtime;
  if (auto s = spawn("history-flush", [rt] { run_periodic_flush(rt); }, {}); !s) return fail(std::move(s).error());
  if (auto s = spawn(
          "pty-reader",
          [rt, master, reader_events] {
            LifeSender events = std::move(**reader_events);
            reader_events->reset();
            run_pty_reader(std::move(*master), rt, std::move(events));
          },
          [master, reader_events] {
            master->reset();
            reader_events->reset();
          });
      !s) {
    return fail(std::move(s).error());
  }
  if (auto s = spawn(
          "child-waiter",
          [slot = std::move(slot), waiter_events] {
            LifeSender events = std::move(**waiter_events);
            waiter_events->reset();
            run_child_waiter_from_slot(*slot, std::move(events));
          },
          [waiter_events] { waiter_events->reset(); });
      !s) {
    return fail(std::move(s).error());
  }
  if (auto s = spawn(
          "lifecycle",
          [rt, lifecycle_events] {
            LifeReceiver events = std::move(**lifecycle_events);
            lifecycle_events->reset();
            run_lifecycle(rt, std::move(events));
          },
          [lifecycle_events] { lifecycle_events->reset(); });
      !s) {
    return fail(std::move(s).error());
  }
  if (auto s = spawn("termination", [rt, termination] { run_termination_monitor(rt, termination); }, {}); !s) {
    return fail(std::move(s).error());
  }
  return threads;
}

}  // namespace vorsa
