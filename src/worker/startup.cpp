#include "worker/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "lib/history/history.hpp"
#include "lib/process/containment.hpp"
#include "lib/process/process_tree.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"
#include "lib/sys/pty.hpp"
#include "worker/output_hub.hpp"
#include "worker/termination.hpp"
#include "worker/worker_main.hpp"
#include "worker/workload.hpp"

namespace vorsa {
namespace {

// Copies the record into the guard, then writes it: the guard always holds
// the record as last written, which is what a rollback writes back.
Status write_startup_record(WorkerStartupGuard& guard, const SessionRecord& record) {
  guard.record = record;
  return write_session_record(guard.record_path, record);
}

// The spawned service threads behind the gate, the commit, the release.
Status start_worker_threads(const std::shared_ptr<WorkerRuntime>& runtime, UniqueFd reader_master,
                            std::shared_ptr<ChildSlot> slot, WorkerStartupGuard& guard, const SessionRecord& record,
                            const std::shared_ptr<SignalBridge>& termination) {
  auto gate = std::make_shared<ThreadStart>();
  auto threads = start_service_threads(runtime, gate, std::move(reader_master), std::move(slot), termination);
  if (!threads) {
    release_startup_threads(*gate, ThreadStart::State::abort);
    return std::move(threads).error();
  }
  auto committed = [&]() -> Status {
    TRY(startup_checkpoint(*termination));
    TRY(write_startup_record(guard, record));  // the commit point
    TRY(startup_checkpoint(*termination));
    return ok();
  }();
  if (!committed) {
    // Each thread returns at once without running its body.
    release_startup_threads(*gate, ThreadStart::State::abort);
    for (auto& t : *threads) t.join();
    return committed;
  }
  release_startup_threads(*gate, ThreadStart::State::go);
  for (auto& t : *threads) t.detach();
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

WorkerStartupGuard::WorkerStartupGuard(const Paths& paths, const SessionRecord& r)
    : record(r),
      record_path(paths.record(r.id)),
      runtime_dir(paths.runtime_session(r.id)),
      socket_path(paths.socket(r.id)) {}

WorkerStartupGuard::~WorkerStartupGuard() { cleanup("worker startup aborted before commit"); }

void WorkerStartupGuard::rollback(const Error& error) { cleanup(error.to_string()); }

void WorkerStartupGuard::disarm() {
  armed_ = false;
  child.reset();
  cgroup.reset();
}

void WorkerStartupGuard::cleanup(const std::string& reason) {
  if (!armed_) return;
  armed_ = false;
  std::vector<Error> problems;
  const Deadline deadline = Deadline::after(kStartupCleanupTimeout);

  // Kill everything the start-up may have started.
  const auto containment = session_containment(cgroup, own_pid());
  if (auto st = containment->kill(deadline); !st) {
    problems.push_back(std::move(st).error().context(cat("kill startup ", containment->noun())));
  }

  // The leader through its own handle, before any reap-any below.
  if (child) {
    std::optional<Child> leader;
    {
      MutexLock lock(child->mutex);
      leader = std::move(child->child);
      child->child.reset();
    }
    if (leader) {
      if (auto st = leader->kill(SIGKILL); !st && !leader->reaped()) {
        problems.push_back(std::move(st).error().context("kill startup workload leader"));
      }
      if (auto st = leader->wait(); !st) {
        problems.push_back(std::move(st).error().context("reap startup workload leader"));
      }
    }
  }

  // Reap what was adopted and prove the tree empty, then the cgroup.
  auto reap = [] { return reap_adopted_orphans().context("reap startup descendants"); };
  if (auto st = ProcessTree(own_pid()).kill_until_empty(deadline, {.kill = "kill remaining startup descendants",
                                                                   .inspect = "inspect startup descendants",
                                                                   .timeout = "proving startup descendants empty",
                                                                   .after_kill = reap});
      !st) {
    problems.push_back(std::move(st).error());
  }
  if (cgroup) {
    if (auto st = cgroup->kill_until_empty(deadline, {.kill = "kill startup cgroup",
                                                      .inspect = "inspect startup cgroup",
                                                      .timeout = "proving startup cgroup empty"});
        !st) {
      problems.push_back(std::move(st).error());
    }
  }
  if (scope_spawned && !cgroup) {
    problems.emplace_back("cgroup setup spawned a helper but no authoritative locator was recorded");
  }

  const bool empty = problems.empty();
  record.phase = Phase::failed;
  record.containment_empty = empty;
  if (empty) {
    record.error = reason;
  } else {
    record.error = cat(reason, "; containment cleanup unproven: ", Error::composite_text(problems));
  }
  record.updated_at_ms = now_ms();
  if (auto st = write_session_record(record_path, record); !st) {
    report_worker_failure("persist startup rollback", st.error());
    return;  // nothing is removed: it stays as evidence
  }
  if (!empty) return;
  if (cgroup) cgroup->cleanup();
  ::unlink(socket_path.c_str());
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir, ec);
}

Result<StartedSession> run_worker_startup(const Paths& paths, const ProcessRoots& roots,
                                          std::optional<TerminalSize> initial_size, PrivateEnvironment full_env,
                                          WorkerStartupGuard& guard, const std::shared_ptr<SignalBridge>& termination) {
  SessionRecord record = guard.record;
  TRY(startup_checkpoint(*termination));
  // An earlier worker of this session, or a client, killed while it
  // replaced a file here left its temporary file behind: cleared before
  // this worker writes anything (a history bank's can be large).
  remove_stale_session_temporaries(paths, record.id);

  PrivateEnvironment launch =
      TRY(consume_launch_environment(guard.runtime_dir + "/launch-environment.json", std::move(full_env)));

  record.worker_pid = own_pid();
  record.updated_at_ms = now_ms();
  TRY(write_startup_record(guard, record));  // also publishes worker.identity.json
  TRY(startup_checkpoint(*termination));

  TRY(remove_stale_control_socket(guard.socket_path));
  StartedSession started;
  started.listener = TRY(bind_control_listener(guard.socket_path));
  TRY(secure_control_socket(guard.socket_path));
  started.socket_identity = TRY(trusted_socket_identity(guard.socket_path));
  TRY(startup_checkpoint(*termination));

  const TerminalSize size =
      TRY(validate_size(initial_size ? initial_size->rows : 24, initial_size ? initial_size->cols : 80));

  std::optional<Cgroup> cgroup = TRY(Cgroup::create(roots, record.id, record.limits, &guard.scope_spawned));
  guard.cgroup = cgroup;
  if (cgroup) {
    record.containment_cgroup = cgroup->path();
    record.containment_cgroup_identity = cgroup->identity();
  } else {
    record.containment_cgroup.reset();
    record.containment_cgroup_identity.reset();
  }
  TRY(write_startup_record(guard, record));
  TRY(startup_checkpoint(*termination));

  // The slot is the guard's before the workload exists: a failure after the
  // spawn still reaps the leader through its own handle.
  auto slot = std::make_shared<ChildSlot>();
  guard.child = slot;
  StartedWorkload workload = TRY(start_workload(record, launch, size, cgroup, *slot));
  const int32_t workload_pid = workload.pid;

  record.workload_pid = static_cast<uint32_t>(workload_pid);
  TRY(write_startup_record(guard, record));
  TRY(startup_checkpoint(*termination));

  TRY(validate_existing_history_node(record.history_path));
  History history = TRY(History::open(record.history_path, record.history_bytes));
  TRY(startup_checkpoint(*termination));

  std::unique_ptr<OutputHub> hub =
      TRY(OutputHub::create(std::move(history), size.rows, size.cols, paths.screen_txt(record.id)));

  record.phase = Phase::running;
  record.updated_at_ms = now_ms();
  record.error.reset();
  guard.record = record;

  WorkerRuntime::Parts parts;
  parts.paths = paths;
  parts.record = record;
  parts.hub = std::move(hub);
  parts.pty_master = std::move(workload.kept_master);  // the runtime owns it from here on
  parts.workload_pid = workload_pid;
  parts.cgroup = cgroup;
  parts.rows = size.rows;
  parts.cols = size.cols;
  started.runtime = std::make_shared<WorkerRuntime>(std::move(parts));

  TRY(start_worker_threads(started.runtime, std::move(workload.reader_master), slot, guard, record, termination));
  return started;
}

}  // namespace vorsa
