#include "worker/startup.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "lib/history/history.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/pty.hpp"
#include "worker/output_hub.hpp"
#include "worker/termination.hpp"
#include "worker/workload.hpp"

namespace vorsa {
namespace {

// The spawned service threads behind the gate, the commit, the release.
Status start_worker_threads(const std::shared_ptr<WorkerRuntime>& runtime, UniqueFd reader_master,
                            std::shared_ptr<ChildSlot> slot, WorkerStartupGuard& guard, const SessionRecord& record,
                            const std::shared_ptr<SignalBridge>& termination) {
  auto gate = std::make_shared<ThreadStart>();
  // A failure has aborted the gate and joined what it had spawned.
  auto threads = TRY(start_service_threads(runtime, gate, std::move(reader_master), std::move(slot), termination));
  auto committed = [&]() -> Status {
    TRY(startup_checkpoint(*termination));
    TRY(guard.write_record(record));  // the commit point
    TRY(startup_checkpoint(*termination));
    return ok();
  }();
  if (!committed) {
    // Each thread returns at once without running its body.
    release_startup_threads(*gate, ThreadStart::State::abort);
    for (auto& t : threads) t.join();
    return committed;
  }
  release_startup_threads(*gate, ThreadStart::State::go);
  for (auto& t : threads) t.detach();
  return ok();
}

// The control socket, bound and secured, and its identity for the accept
// loop; a socket an earlier worker left is removed first.
Status listen_on_control_socket(const std::string& path, StartedSession& started) {
  TRY(remove_stale_control_socket(path));
  started.listener = TRY(bind_control_listener(path));
  TRY(secure_control_socket(path));
  started.socket_identity = TRY(trusted_socket_identity(path));
  return ok();
}

}  // namespace

Status validate_existing_history_node(const std::string& path) {
  const auto st = TRY(lstat_entry(path).context(cat("inspect history path ", path)));
  if (st && !S_ISREG(st->st_mode)) {
    return Error(cat("history path ", path, " exists but is not a regular file"), ErrorKind::untrusted);
  }
  return ok();
}

// NOLINTNEXTLINE(readability-function-size): the start-up's steps in their order, a checkpoint between each.
Result<StartedSession> run_worker_startup(const Paths& paths, const ProcessRoots& roots,
                                          std::optional<TerminalSize> initial_size, PrivateEnvironment full_env,
                                          WorkerStartupGuard& guard, const std::shared_ptr<SignalBridge>& termination) {
  SessionRecord record = guard.record();
  TRY(startup_checkpoint(*termination));
  // An earlier worker of this session, or a client, killed while it
  // replaced a file here left its temporary file behind: cleared before
  // this worker writes anything (a history bank's can be large).
  remove_stale_session_temporaries(paths, record.id);

  PrivateEnvironment launch =
      TRY(consume_launch_environment(guard.runtime_dir() + "/launch-environment.json", std::move(full_env)));

  record.worker_pid = own_pid();
  record.updated_at_ms = now_ms();
  TRY(guard.write_record(record));  // also publishes worker.identity.json
  TRY(startup_checkpoint(*termination));

  StartedSession started;
  TRY(listen_on_control_socket(guard.socket_path(), started));
  TRY(startup_checkpoint(*termination));

  const TerminalSize size =
      TRY(validate_size(initial_size ? initial_size->rows : 24, initial_size ? initial_size->cols : 80));

  std::optional<Cgroup> cgroup = TRY(guard.create_cgroup(roots));
  record.containment_cgroup = cgroup ? std::optional(cgroup->path()) : std::nullopt;
  record.containment_cgroup_identity = cgroup ? std::optional(cgroup->identity()) : std::nullopt;
  TRY(guard.write_record(record));
  TRY(startup_checkpoint(*termination));

  std::shared_ptr<ChildSlot> slot = guard.track_workload();
  StartedWorkload workload = TRY(start_workload(record, launch, size, cgroup, *slot));
  const int32_t workload_pid = workload.pid;

  record.workload_pid = static_cast<uint32_t>(workload_pid);
  TRY(guard.write_record(record));
  TRY(startup_checkpoint(*termination));

  TRY(validate_existing_history_node(record.history_path));
  History history = TRY(History::open(record.history_path, record.history_bytes));
  TRY(startup_checkpoint(*termination));

  std::unique_ptr<OutputHub> hub =
      TRY(OutputHub::create(std::move(history), size.rows, size.cols, paths.screen_txt(record.id)));

  record.phase = Phase::running;
  record.updated_at_ms = now_ms();
  record.error.reset();

  // The runtime owns the terminal's master from here on.
  started.runtime = std::make_shared<WorkerRuntime>(WorkerRuntime::Parts{
      .paths = paths,
      .record = record,
      .hub = std::move(hub),
      .pty_master = std::move(workload.kept_master),
      .workload_pid = workload_pid,
      .cgroup = cgroup,
      .rows = size.rows,
      .cols = size.cols,
  });

  TRY(start_worker_threads(started.runtime, std::move(workload.reader_master), slot, guard, record, termination));
  // The workload's identity makes its pid certain to readers; until it is
  // there they fall back on what every workload is (the leader of its own
  // session started after its worker). So it comes after the commit, where
  // it takes no room that a start-up write or its roll-back needs, and a
  // failure to publish it (a full disk) fails nothing. Its start time was
  // read before anything could reap the workload, so it names that process
  // even if it has ended since.
  if (workload.start_time_ticks) {
    (void)record_workload_identity(record, static_cast<uint32_t>(workload_pid), *workload.start_time_ticks);
  }
  return started;
}

}  // namespace vorsa
