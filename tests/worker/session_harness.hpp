// A whole worker session inside the test process, built in the worker's
// own start-up order: a record in a sandbox, the workload on its own
// pseudo-terminal (start_workload, inside the cgroup when one is given),
// the history, the hub, the runtime and the five service threads. The test
// process stands in for the worker (it becomes a child subreaper); the
// lifecycle's last step reports the exit status here instead of ending the
// process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fs/private_dir.hpp"
#include "lib/history/history.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "support/sandbox.hpp"
#include "worker/service_threads.hpp"
#include "worker/termination.hpp"
#include "worker/worker_runtime.hpp"
#include "worker/workload.hpp"

namespace vorsa::test {

struct SessionOptions {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint64_t history_bytes = 65536;
  bool service_threads = true;                  // false: only the runtime is built
  std::optional<Cgroup> cgroup = std::nullopt;  // the session's containment cgroup, if any
  HistoryFs* history_fs = nullptr;              // the real file system when null
  std::chrono::milliseconds input_write_timeout = kInputWriteTimeout;
  std::string engine = "shell";  // one with transcripts keeps a record of entered lines
};

// Reads a subscriber's data until it holds `what` (or 30 s pass); all data
// read so far is kept in `seen`.
inline bool wait_for_output(OutputReceiver& receiver, std::string& seen, const std::string& what) {
  size_t from = 0;  // a match starts here or later: what came before was searched
  while (seen.find(what, from) == std::string::npos) {
    from = seen.size() >= what.size() ? seen.size() - what.size() + 1 : 0;
    auto e = receiver.recv_for(std::chrono::seconds(30));
    if (!e) return false;
    if (auto* d = std::get_if<OutputEvent::Data>(&e->value)) seen += d->bytes;
  }
  return true;
}

class SessionHarness {
 public:
  explicit SessionHarness(std::vector<std::string> command, SessionOptions options = {}) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto opened = SignalBridge::open("worker termination");
    EXPECT_TRUE(opened);
    if (opened) termination = std::move(*opened);
    paths = *Paths::discover();
    record.id = Uuid::new_v4();
    record.workspace = sandbox.root();
    record.tag = "t";
    record.engine = options.engine;
    record.command = std::move(command);
    record.cwd = sandbox.root();
    record.history_bytes = options.history_bytes;
    record.history_path = paths.state_session(record.id) + "/history.bin";
    record.socket_path = paths.socket(record.id);
    record.created_at_ms = record.updated_at_ms = now_ms();
    record.phase = Phase::running;
    EXPECT_TRUE(ensure_private_dir(paths.state_session(record.id)));
    EXPECT_TRUE(ensure_private_dir(paths.runtime_session(record.id)));
    EXPECT_TRUE(write_session_record(paths.record(record.id), record));
    // Stands for control.sock: the end of the session removes it.
    ::close(::open(record.socket_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    slot = std::make_shared<ChildSlot>();
    PrivateEnvironment launch;
    auto workload = start_workload(record, launch, {options.rows, options.cols}, options.cgroup, *slot);
    EXPECT_TRUE(workload) << workload.error().to_string();
    workload_pid = workload->pid;
    auto history = History::open(record.history_path, record.history_bytes,
                                 options.history_fs ? *options.history_fs : system_history_fs());
    EXPECT_TRUE(history);
    auto hub = OutputHub::create(std::move(*history), options.rows, options.cols, paths.screen_txt(record.id));
    EXPECT_TRUE(hub);

    WorkerRuntime::Parts parts;
    parts.paths = paths;
    parts.record = record;
    parts.hub = std::move(*hub);
    parts.pty_master = std::move(workload->kept_master);
    parts.workload_pid = workload->pid;
    parts.cgroup = options.cgroup;
    parts.rows = options.rows;
    parts.cols = options.cols;
    WorkerHooks hooks;
    hooks.write_record = [this](const std::string& path, const SessionRecord& r) -> Status {
      if (fail_writes.load()) return Error::os(EROFS).context(cat("write ", path));
      // Socket recovery must stay possible while a final record is written:
      // the session goes on serving until its end removes the socket.
      if (phase_is_finished(r.phase) && runtime->session_ending.load()) ending_before_final_record = true;
      Status st = write_session_record(path, r);
      std::lock_guard lock(mutex_);
      if (st) written_.push_back(r);
      return st;
    };
    hooks.exit_process = [this](int code) {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
      exited_.notify_all();
    };
    hooks.input_write_timeout = options.input_write_timeout;
    hooks.stop = [this] { return stop_flush_.load(); };
    runtime = std::make_shared<WorkerRuntime>(std::move(parts), std::move(hooks));
    if (!options.service_threads) {
      // Without a lifecycle nothing waits for the terminal to close: the
      // reader's descriptor lets a test read the terminal's size.
      terminal = std::move(workload->reader_master);
      return;
    }
    reader_master = std::move(workload->reader_master);
  }

  // Starts the service threads and opens the gate.
  void go() {
    auto started = start_service_threads(runtime, gate, std::move(reader_master), slot, termination);
    ASSERT_TRUE(started) << started.error().to_string();
    threads = std::move(*started);
    release_startup_threads(*gate, ThreadStart::State::go);
  }

  // The status the lifecycle ended the session with, once it has.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    exited_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }

  std::atomic<bool> ending_before_final_record{false};

  std::vector<SessionRecord> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  SessionRecord on_disk() { return *read_record(paths.record(record.id)); }

  // Kills and reaps every process below the test process.
  static void end_all_descendants() {
    (void)ProcessTree(static_cast<uint32_t>(::getpid()))
        .kill_until_empty(Deadline::after(std::chrono::seconds(30)), {.after_kill = reap_adopted_orphans});
  }

  ~SessionHarness() {
    if (threads.empty()) {
      // Only the runtime was built: end and reap the workload here.
      if (slot->child) {
        (void)slot->child->kill(SIGKILL);
        (void)slot->child->wait();
      }
      end_all_descendants();
    } else if (!exit_code_) {
      // A test that failed early: end the workload so that the lifecycle
      // can finish and the threads can be joined.
      (void)ProcessTree(static_cast<uint32_t>(::getpid())).kill_until_empty(Deadline::after(std::chrono::seconds(2)));
      wait_exit();
    }
    stop_flush_ = true;
    termination->deliver(SIGTERM);  // wakes the termination thread
    for (auto& t : threads) t.join();
  }

  Sandbox sandbox;
  Paths paths;
  SessionRecord record;
  pid_t workload_pid = -1;
  std::shared_ptr<WorkerRuntime> runtime;
  std::shared_ptr<ChildSlot> slot;
  std::shared_ptr<ThreadStart> gate = std::make_shared<ThreadStart>();
  std::shared_ptr<SignalBridge> termination;
  UniqueFd reader_master;
  UniqueFd terminal;  // only without service threads
  std::vector<std::thread> threads;
  std::atomic<bool> fail_writes{false};

 private:
  std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<int> exit_code_;
  std::vector<SessionRecord> written_;
  std::atomic<bool> stop_flush_{false};
};

}  // namespace vorsa::test
