#include "worker/service_threads.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "lib/session/process_identity.hpp"
#include "lib/sys/deadline.hpp"
#include "worker/descendant_tree.hpp"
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

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// Reaps every adopted orphan that has exited, without blocking.
Status reap_adopted_zombies() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return ok();
      return Error::last_os("reap adopted workload descendant");
    }
    if (info.si_pid == 0) return ok();
  }
}

void close_kept_master(WorkerRuntime& rt) {
  auto fd = rt.pty_master.lock();
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

void set_running(WorkerRuntime& rt, bool running) { rt.workload.lock()->running = running; }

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
  lock.wait(state_->changed, [&]() VORSA_REQUIRES(state_->mutex) {
    return !state_->events.empty() || state_->senders == 0;
  });
  if (state_->events.empty()) return {std::nullopt, true};
  LifeEvent e = std::move(state_->events.front());
  state_->events.pop_front();
  return {std::move(e), false};
}

LifeReceiver::Received LifeReceiver::recv_for(std::chrono::milliseconds timeout) {
  MutexLock lock(state_->mutex);
  lock.wait_for(state_->changed, timeout, [&]() VORSA_REQUIRES(state_->mutex) {
    return !state_->events.empty() || state_->senders == 0;
  });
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
  while (!rt.stop_service_threads.load()) {
    std::this_thread::sleep_for(kFlushInterval);
    if (auto flushed = rt.hub->flush_history(false); !flushed) {
      log_worker_line(cat("flush history: ", flushed.error().to_string()));
    }
    uint64_t last = rt.last_output_ms.load();
    if (last == 0 || last == persisted) continue;
    auto rec = rt.record_state.lock();
    SessionRecord next = *rec;
    next.last_activity_ms = last;
    next.updated_at_ms = now_ms();
    if (auto written = rt.persist_locked(*rec, std::move(next)); written) {
      persisted = last;
    } else {
      log_worker_line(cat("persist activity: ", written.error().to_string()));
    }
  }
}

// ---- PTY reader ------------------------------------------------------------

void run_pty_reader(UniqueFd master, const std::shared_ptr<WorkerRuntime>& runtime, LifeSender events) {
  WorkerRuntime& rt = *runtime;
  std::vector<char> buffer(kPtyReadBuffer);
  for (;;) {
    // The terminal is non-blocking (input writes are bounded), so wait for
    // output here rather than in read().
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      events.send({LifeEvent::Failed{"read PTY: " + Error::os(errno).to_string()}});
      return;
    }
    ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) {
        // Linux reports EIO once the last slave descriptor is closed.
        events.send({LifeEvent::PtyClosed{}});
        return;
      }
      events.send({LifeEvent::Failed{"read PTY: " + Error::os(errno).to_string()}});
      return;
    }
    if (n == 0) {
      events.send({LifeEvent::PtyClosed{}});
      return;
    }
    rt.last_output_ms.store(now_ms());
    if (auto published = rt.hub->publish(std::string_view(buffer.data(), static_cast<size_t>(n))); !published) {
      events.send({LifeEvent::Failed{"persist output: " + published.error().to_string()}});
      return;
    }
  }
}

// ---- child waiter ----------------------------------------------------------

void run_child_waiter(Child child, LifeSender events) {
  auto status = child.wait();
  if (!status) {
    events.send({LifeEvent::WaitFailed{"wait workload: " + status.error().to_string()}});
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

namespace {

// Waits for the termination eventfd; ok once a request is flagged.
Status wait_for_termination_request() {
  for (;;) {
    if (TERMINATION_REQUESTED.load()) return ok();
    int fd = TERMINATION_EVENT_FD.load();
    if (fd < 0) return Error("worker termination eventfd is not installed");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::last_os("wait for worker termination event");
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Error("worker termination eventfd became invalid");
    if (!(p.revents & POLLIN)) continue;
    uint64_t counter = 0;
    ssize_t n = ::read(fd, &counter, sizeof counter);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::last_os("read worker termination event");
    }
    if (n != static_cast<ssize_t>(sizeof counter)) {
      return Error(cat("short read from worker termination eventfd: ", n));
    }
  }
}

}  // namespace

void run_termination_monitor(const std::shared_ptr<WorkerRuntime>& runtime) {
  if (auto waited = wait_for_termination_request(); !waited) {
    log_worker_line(cat("wait for termination request: ", waited.error().to_string()));
    return;
  }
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
          error_ = wf->text;
          close_kept_master(rt_);
          rt_.hub->fail_subscribers(wf->text);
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
  void add_error(const std::string& text) { error_ = error_ ? *error_ + "; " + text : text; }

  void handle(LifeEvent& event) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, LifeEvent::PtyClosed>) {
            close_kept_master(rt_);
            pty_closed_ = true;
          } else if constexpr (std::is_same_v<E, LifeEvent::Failed>) {
            // The workload is not killed: the session still waits for it.
            error_ = e.text;
            close_kept_master(rt_);
            rt_.hub->fail_subscribers(e.text);
            pty_closed_ = true;
          } else if constexpr (std::is_same_v<E, LifeEvent::Exited>) {
            {
              auto rec = rt_.record_state.lock();
              SessionRecord next = *rec;
              next.phase = Phase::exiting;
              next.updated_at_ms = now_ms();
              (void)rt_.persist_locked(*rec, std::move(next));
            }
            exit_ = e;
          }
        },
        event.value);
  }

  // True once the terminal is closed and nothing of the session is alive.
  bool containment_check() {
    if (auto reaped = reap_adopted_zombies(); !reaped && !error_) {
      error_ = "reap descendants: " + reaped.error().to_string();
    }
    auto populated = rt_.workload_populated();
    if (!populated) {
      if (!error_) error_ = "inspect descendants: " + populated.error().to_string();
      return false;
    }
    set_running(rt_, *populated);
    return pty_closed_ && !*populated;
  }

  Status kill_until_empty() {
    std::lock_guard serial(rt_.kill_lock);
    std::optional<Cgroup> cg = *rt_.cgroup.lock();
    Deadline deadline = Deadline::after(kForcedCleanupTimeout);
    for (;;) {
      if (cg) {
        TRY(cg->kill_all_until(deadline).context("kill failed lifecycle cgroup"));
      } else {
        TRY(signal_descendants(own_pid(), SIGKILL).context("kill failed lifecycle descendants"));
      }
      TRY(reap_adopted_zombies().context("reap failed lifecycle descendants"));
      if (!TRY(rt_.workload_populated())) {
        set_running(rt_, false);
        return ok();
      }
      if (deadline.passed()) return Error("timed out proving failed lifecycle containment empty", ErrorKind::timed_out);
      std::this_thread::sleep_for(kContainmentPoll);
    }
  }

  bool forced_cleanup(bool after_wait_failure) {
    if (!after_wait_failure) error_ = "workload lifecycle channel disconnected";
    if (auto killed = kill_until_empty(); !killed) {
      add_error("containment cleanup unproven: " + killed.error().to_string());
      return false;
    }
    return true;
  }

  void write_final_record(bool empty, const ExitInfo& info) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRecordRetry);
    for (;;) {
      Status written;
      {
        auto rec = rt_.record_state.lock();
        SessionRecord next = *rec;
        next.phase = error_ ? Phase::failed : Phase::exited;
        next.containment_empty = empty;
        next.exit = info;
        next.error = error_;
        next.updated_at_ms = now_ms();
        written = rt_.persist_locked(*rec, std::move(next));
      }
      if (written) return;
      log_worker_line(cat("persist final session state: ", written.error().to_string(), "; retrying in ",
                          delay.count(), " ms"));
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
    std::optional<Cgroup> taken;
    {
      auto cg = rt_.cgroup.lock();
      info.oom_killed = *cg ? (*cg)->oom_killed() : false;
      if (empty && *cg) {
        taken = std::move(*cg);
        cg->reset();
      }
    }
    info.exited_at_ms = now_ms();
    if (auto flushed = rt_.hub->flush_history(true); !flushed) {
      add_error("persist final history: " + flushed.error().to_string());
    }
    write_final_record(empty, info);
    if (!empty) {
      rt_.hub->fail_subscribers(error_ ? *error_ : "containment cleanup was not proven");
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
      if (auto reaped = reap_adopted_zombies(); !reaped) {
        log_worker_line(cat("reap after lifecycle failure: ", reaped.error().to_string()));
      }
      auto populated = rt_.workload_populated();
      if (!populated) {
        log_worker_line(cat("inspect failed lifecycle containment: ", populated.error().to_string()));
        continue;
      }
      if (*populated) continue;
      Status written;
      {
        auto rec = rt_.record_state.lock();
        SessionRecord next = *rec;
        next.containment_empty = true;
        next.updated_at_ms = now_ms();
        written = rt_.persist_locked(*rec, std::move(next));
      }
      if (!written) {
        log_worker_line(cat("persist delayed containment proof: ", written.error().to_string()));
        continue;
      }
      set_running(rt_, false);
      auto cg = rt_.cgroup.lock();
      std::optional<Cgroup> taken = std::move(*cg);
      cg->reset();
      return taken;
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
    rt_.exit_process(0);
  }

  WorkerRuntime& rt_;
  LifeReceiver events_;
  std::optional<LifeEvent::Exited> exit_;
  bool pty_closed_ = false;
  std::optional<std::string> error_;
};

}  // namespace

void run_lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events) {
  Lifecycle(runtime, std::move(events)).run();
}

// ---- start -----------------------------------------------------------------

Result<std::vector<std::thread>> start_service_threads(const std::shared_ptr<WorkerRuntime>& runtime,
                                                       const std::shared_ptr<ThreadStart>& gate,
                                                       UniqueFd reader_master, std::shared_ptr<ChildSlot> slot) {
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
    TRY(startup_checkpoint());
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
  auto rt = runtime;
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
          [slot, waiter_events] {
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
  if (auto s = spawn("termination", [rt] { run_termination_monitor(rt); }, {}); !s) return fail(std::move(s).error());
  return threads;
}

}  // namespace vorsa
