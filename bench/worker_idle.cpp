// Resident memory of an idle worker runtime: a session at 24x80 with the
// default 4 MiB history bound, a quiet workload and the five service
// threads, measured after it has idled for a few flush periods. Reported as
// the process's VmRSS and as the growth over the process before the session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "lib/fs/private_dir.hpp"
#include "lib/history/history.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/sys/proc.hpp"
#include "worker/service_threads.hpp"
#include "worker/workload.hpp"

namespace {

using namespace vorsa;

double rss_kib() {
  auto status = read_text_file("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtod(status->c_str() + at + 6, nullptr);
}

void BM_IdleWorkerRuntime(benchmark::State& state) {
  char root_template[] = "/tmp/vbench.XXXXXX";
  std::string root = mkdtemp(root_template);
  setenv("VORSA_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("VORSA_STATE_DIR", (root + "/state").c_str(), 1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  double before = rss_kib();

  for (auto _ : state) {
    Paths paths = Paths::discover().value();
    SessionRecord record;
    record.id = Uuid::new_v4();
    record.workspace = root;
    record.tag = "idle";
    record.command = {"/bin/sh", "-c", "echo started; exec sleep 3600"};
    record.cwd = root;
    record.history_bytes = 4194304;
    record.history_path = paths.state_session(record.id) + "/history.bin";
    record.socket_path = paths.socket(record.id);
    record.phase = Phase::running;
    (void)ensure_private_dir(paths.state_session(record.id));
    (void)ensure_private_dir(paths.runtime_session(record.id));
    // The worker's own start-up order: the workload, then the history and
    // the hub, then the runtime.
    auto slot = std::make_shared<ChildSlot>();
    PrivateEnvironment launch;
    auto workload = start_workload(record, launch, {24, 80}, std::nullopt, *slot).value();
    auto hub = OutputHub::create(History::open(record.history_path, record.history_bytes).value(), 24, 80,
                                 paths.screen_txt(record.id))
                   .value();
    WorkerRuntime::Parts parts{
        paths, record, std::move(hub), std::move(workload.kept_master), workload.pid, std::nullopt, 24, 80};
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<bool> stop_flush{false};
    WorkerHooks hooks;
    hooks.exit_process = [&](int) {
      std::lock_guard lock(m);
      ended = true;
      cv.notify_all();
    };
    hooks.stop = [&] { return stop_flush.load(); };
    auto rt = std::make_shared<WorkerRuntime>(std::move(parts), std::move(hooks));
    auto gate = std::make_shared<ThreadStart>();
    std::shared_ptr<SignalBridge> termination = SignalBridge::open("worker termination").value();
    auto threads = start_service_threads(rt, gate, std::move(workload.reader_master), slot, termination).value();
    release_startup_threads(*gate, ThreadStart::State::go);

    std::this_thread::sleep_for(std::chrono::seconds(2));  // a few flush periods
    double idle = rss_kib();
    state.counters["rss_kib"] = idle;
    state.counters["rss_growth_kib"] = idle - before;

    (void)rt->kill(SIGKILL, 0);
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return ended; });
    }
    stop_flush = true;
    termination->deliver(SIGTERM);  // wakes the termination thread
    for (auto& t : threads) t.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_IdleWorkerRuntime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
