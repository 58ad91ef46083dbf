#include "worker/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "lib/process/process_tree.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/deadline.hpp"
#include "worker/control_socket.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

namespace {

using namespace std::chrono_literals;

constexpr auto kContainmentPoll = 25ms;
constexpr auto kForcedCleanupTimeout = 2s;
constexpr auto kConnectionGrace = 3s;
constexpr auto kFirstRecordRetry = 500ms;
constexpr auto kMaxRecordRetry = 30000ms;

void set_running(WorkerRuntime& rt, bool running) { rt.set_workload_running(running); }

class Lifecycle {
 public:
  Lifecycle(const std::shared_ptr<WorkerRuntime>& runtime, LifeReceiver events)
      : rt_(*runtime), events_(std::move(events)) {}

  void run() {
    bool forced = false, after_wait_failure = false;
    for (;;) {
      LifeReceiver::Received got;
      if (exit_ && pty_closed_) {
        got = events_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kContainmentPoll));
        if (got.disconnected) std::this_thread::sleep_for(kContainmentPoll);
      } else {
        got = events_.receive();
        if (got.disconnected) {
          forced = true;
          break;
        }
      }
      if (got.value) {
        if (auto* wf = std::get_if<LifeEvent::WaitFailed>(&got.value->value)) {
          fail(std::move(wf->error));
          forced = after_wait_failure = true;
          break;
        }
        handle(*got.value);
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
            // The final record follows, written until it lands; a reader
            // meanwhile sees `running` a little longer.
            if (auto written = rt_.update_record([](SessionRecord& r) { r.phase = Phase::exiting; }); !written)
              log_worker_line(cat("persist exiting phase: ", written.error().to_string()));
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
    // Before the final record: a reader that finds the session ended finds
    // its record of entered lines whole. A failure only leaves the last
    // periodic file, which says it is not complete.
    if (auto persisted = rt_.persist_entered_lines(true); !persisted) {
      log_worker_line(persisted.error().to_string());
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
    withdraw_control_socket(rt_.socket_path);
    Deadline grace = Deadline::after(kConnectionGrace);
    while (rt_.live_connections.load() != 0 && !grace.passed()) std::this_thread::sleep_for(kContainmentPoll);
    remove_runtime_session_dir(rt_.runtime_session_dir);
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

}  // namespace vorsa
