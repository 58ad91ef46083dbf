#include "api/start/start_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/leftovers/session_leftovers.hpp"
#include "api/start/start_lock.hpp"
#include "api/start/start_rollback.hpp"
#include "api/start/superseded_session.hpp"
#include "api/start/worker_readiness.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/test_seams.hpp"
#include "lib/base/utf8.hpp"
#include "lib/config/config.hpp"
#include "lib/config/executable.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/registry.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/signals.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

namespace {

constexpr std::string_view kNotExecutable = "command is not executable or was not found in PATH: ";

SessionRecord initial_record(const Paths& paths, const Uuid& id, const std::string& workspace, const std::string& tag,
                             const ResolvedLaunch& launch) {
  SessionRecord r;
  r.id = id;
  r.workspace = workspace;
  r.tag = tag;
  r.engine = launch.engine;
  r.profile = launch.profile;
  r.command = launch.argv;
  r.cwd = launch.cwd;
  r.env = public_env_filter(launch.env);
  r.env_unset = launch.env_unset;
  r.limits = launch.limits;
  r.history_bytes = launch.history_bytes;
  r.created_at_ms = r.updated_at_ms = now_ms();
  r.phase = Phase::starting;
  r.containment_empty = false;
  r.socket_path = paths.socket(id);
  r.history_path = path_join(paths.state_session(id), "history.bin");
  return r;
}

// Room for what the start reads back from the worker's log, taken before
// the worker runs: on a disk that fills up meanwhile the worker can still
// write why it failed, which is all a start can then report. A file system
// without preallocation gets none; the size of the log stays 0.
Status reserve_worker_log(int fd, const std::string& path) {
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kWorkerLogTail)) == 0) return ok();
  const int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return ok();
  return Error::os(err).context(cat("reserve ", kWorkerLogTail, " bytes for ", lossy_utf8(path)));
}

// A test build stops the start at `point` while VORSA_TEST_START_HOLD names
// it, until the test kills the start there: what a start killed at that
// point leaves behind is then known, not hit by chance.
void hold_for_test(std::string_view point) {
  if (test_seam("VORSA_TEST_START_HOLD") != point) return;
  for (;;) ::pause();
}

// Directories, hand-over files, the worker, and the wait for its readiness.
// The start lock is taken into `start_lock` before the state directory
// exists, and is the caller's to let go once the start is settled.
Result<SessionRecord> spawn_and_wait(const Paths& paths, const Uuid& id, const std::string& workspace,
                                     const StartRequest& request, const ResolvedLaunch& launch, SpawnPlan plan,
                                     StartTransactionGuard& guard, std::optional<FileLock>& start_lock,
                                     SignalHold* cancel) {
  TRY(ensure_private_dir(paths.runtime_session(id)));
  start_lock.emplace(TRY(take_start_lock(paths, id)));
  TRY(ensure_private_dir(paths.state_session(id)));
  const std::string env_path = paths.launch_environment(id);
  TRY(atomic_write_json(env_path, launch.env));
  // Deleted when this step ends. The worker deletes it as soon as it has
  // read it; this catches every other outcome (it holds the launch's
  // secrets).
  AtomicTempGuard env_guard(env_path);
  hold_for_test("launch-environment");

  const SessionRecord record = initial_record(paths, id, workspace, request.tag, launch);
  TRY(write_record_json(paths.record(id), TRY(to_json_value(record))));
  hold_for_test("record");

  UniqueFd log = TRY(open_file(paths.worker_log(id), O_WRONLY | O_CREAT | O_TRUNC, 0666).context("create worker log"));
  TRY(reserve_worker_log(log.get(), paths.worker_log(id)).context("create worker log"));

  if (request.rows && request.cols) {
    plan.args.insert(plan.args.end(), {"--rows", cat(*request.rows), "--cols", cat(*request.cols)});
  }
  plan.stdin_mode = Stdio::null;
  plan.stdout_mode = Stdio::null;
  plan.stderr_mode = Stdio::fd;
  plan.fds[2] = log.get();
  // The worker names its own session, as its workload does, never the one
  // the client may run in: a process of this session that is orphaned
  // becomes the worker's child, and the search for the session a process
  // runs in reads its ancestors' environments.
  plan.env = edited_environment({{"VORSA_RUNTIME_DIR", paths.runtime_dir},
                                 {"VORSA_STATE_DIR", paths.state_dir},
                                 {"VORSA_CONFIG", paths.config_file},
                                 {"VORSA_SESSION_ID", id.to_string()},
                                 {"VORSA_WORKSPACE", workspace},
                                 {"VORSA_TAG", request.tag}});
  plan.new_session = true;
  plan.blocked_signals = {SIGTERM, SIGINT};
  plan.close_inherited = true;

  // No worker for a start already cancelled.
  if (cancel) TRY(cancel->check());
  Child spawned = TRY(Child::spawn(plan).context("spawn worker"));
  const auto spawned_at = Deadline::Clock::now();
  Child& worker = guard.track_child(std::move(spawned));
  log.reset();
  return wait_for_worker_ready(paths, id, worker, request.startup_timeout_ms, spawned_at, cancel);
}

// "{what}: {error}; rollback also failed: {rollback}" when the rollback
// fails too, else the error unchanged.
Error with_rollback(Error error, StartTransactionGuard& guard, std::string_view what, std::string_view also) {
  auto rolled = guard.rollback();
  if (rolled) return error;
  return Error(Error::composite_text(
      {std::move(error).context(std::string(what)), std::move(rolled).error().context(std::string(also))}));
}

// The worker's command line, not yet started (program, arguments and the
// candidates of a PATH search for a bare name). Fails only when the worker
// executable cannot be determined.
Result<SpawnPlan> worker_command(const Uuid& id, const std::optional<std::string>& worker_program) {
  SpawnPlan plan;
  if (worker_program) {
    plan.program = *worker_program;
    plan.args = {"-m", "vorsa"};
  } else {
    plan.program = TRY(worker_executable());
  }
  plan.args.insert(plan.args.end(), {"worker", "--id", id.to_string()});
  const char* path = std::getenv("PATH");
  const std::string path_value = path ? path : "";
  plan.candidates = program_candidates(plan.program, path ? &path_value : nullptr);
  return plan;
}

// A control socket path the platform can bind: shorter than sun_path.
// "control socket path {path} is {n} bytes long; the platform allows at
// most {max}".
Status check_socket_path_length(const std::string& path) {
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() <= kMax) return ok();
  return Error(cat("control socket path ", lossy_utf8(path), " is ", path.size(),
                   " bytes long; the platform allows at most ", kMax),
               ErrorKind::invalid_input);
}

// The launch the request asks for, resolved against the configuration:
// the limits, the engine or profile, the skip-permission words appended
// when no command was given; its command must be executable.
Result<ResolvedLaunch> resolve_launch(const Paths& paths, const StartRequest& request, const std::string& workspace) {
  Limits limits;
  if (request.memory) limits.memory_bytes = TRY(parse_byte_size(*request.memory));
  limits.pids = request.pids;
  limits.cpu_quota_us = request.cpu_quota_us;
  if (request.cpu_quota_us) limits.cpu_period_us = request.cpu_period_us;

  const Config config = TRY(Config::load(paths));
  LaunchRequest wanted;
  wanted.command = request.command;
  wanted.engine = request.engine;
  wanted.profile = request.profile;
  wanted.workspace = workspace;
  wanted.cwd = request.cwd;
  wanted.env = request.env;
  wanted.limits = limits;
  wanted.history_bytes = request.history_bytes;
  ResolvedLaunch launch = TRY(config.resolve(wanted));
  // The working directory is recorded as it was given, links and dots
  // kept; what looks the directory up by name (the agents' logs) makes it
  // canonical itself. A relative one is joined to this directory, which the
  // worker inherits and would resolve it against: a record read from
  // elsewhere still names the directory.
  if (auto absolute = absolute_path(launch.cwd)) launch.cwd = std::move(*absolute);
  if (request.command.empty() && !request.no_skip_permissions) {
    launch.argv.insert(launch.argv.end(), launch.skip_permissions_argv.begin(), launch.skip_permissions_argv.end());
  }
  if (launch.argv.empty()) return Error(cat(kNotExecutable, "<empty>"), ErrorKind::invalid_input);
  // Looked up where the workload will look: on the PATH the launch gives it,
  // else on ours, which it inherits.
  const auto given_path = launch.env.find("PATH");
  const bool found = given_path != launch.env.end() ? executable_on_path(launch.argv[0], given_path->second)
                                                    : executable_available(launch.argv[0]);
  if (!found) return Error(cat(kNotExecutable, launch.argv[0]), ErrorKind::invalid_input);
  return launch;
}

// The session the new one supersedes: the newest record holding the
// workspace and tag, which must be finished. Read under registry.lock.
Result<std::optional<SessionRecord>> finished_predecessor(const Paths& paths, const std::string& workspace,
                                                          const std::string& tag) {
  const std::vector<SessionRecord> records = TRY(list_records(paths));
  const SessionRecord* holder = newest_holding(records, workspace, tag);
  if (!holder) return std::optional<SessionRecord>();
  if (!holder->worker_finished()) {
    return Error(cat("workspace+tag already belongs to session ", holder->id.to_string(),
                     "; rename it or choose a different tag"),
                 ErrorKind::already_exists);
  }
  return std::optional<SessionRecord>(*holder);
}

// The commit of a ready start: the predecessor retired to retired-sessions,
// the worker handed to the reaper, then the archive deleted with the
// predecessor's runtime directory. Until the hand-off a failure restores
// the predecessor and rolls the start back; after it the new session stands,
// and a failed deletion says where the predecessor's evidence was kept.
Status commit_start(const Paths& paths, const Uuid& id, const std::optional<SessionRecord>& predecessor,
                    StartTransactionGuard& guard) {
  std::optional<std::string> archive;
  if (predecessor) {
    auto archived = archive_superseded_session(paths, predecessor->id);
    if (!archived) {
      return with_rollback(std::move(archived).error(), guard, "retire predecessor failed",
                           "replacement rollback also failed");
    }
    archive = std::move(*archived);
  }

  if (auto handed = guard.hand_off_to_reaper(); !handed) {
    std::vector<Error> failures{std::move(handed).error().context("hand off replacement worker")};
    if (archive) {
      if (auto restored = restore_superseded_session(paths, predecessor->id, *archive); !restored) {
        failures.push_back(std::move(restored).error().context("restore predecessor failed"));
      }
    }
    if (auto rolled = guard.rollback(); !rolled) {
      failures.push_back(std::move(rolled).error().context("replacement rollback failed"));
    }
    return Error(Error::composite_text(failures));
  }

  if (archive) {
    if (auto cleaned = cleanup_superseded_archive(paths, *archive); !cleaned) {
      return Error(cat("replacement ", id.to_string(), " is ready and manageable by UUID, but superseded session ",
                       predecessor->id.to_string(), " cleanup failed; its remaining evidence is retained at ",
                       lossy_utf8(*archive), ": ", cleaned.error().to_string()));
    }
    // The start has succeeded; a runtime directory that stays (its worker
    // is long gone) is a leftover, which `vo doctor` lists and `vo prune`
    // removes.
    (void)remove_tree(paths.runtime_session(predecessor->id));
  }
  return ok();
}

}  // namespace

Result<SessionRecord> start_session(const Paths& paths, const ProcessRoots& roots, const StartRequest& request,
                                    SignalHold* cancel) {
  TRY(ensure_sigchld_compatible_for_child_management());
  TRY(validate_tag(request.tag));
  const std::string workspace = TRY(canonical_workspace(request.workspace));
  const Uuid id = Uuid::new_v4();
  const ResolvedLaunch launch = TRY(resolve_launch(paths, request, workspace));
  SpawnPlan plan = TRY(worker_command(id, request.worker_program));
  // Refused here, before anything exists: a worker could never bind it.
  TRY(check_socket_path_length(paths.socket(id)));

  FileLock registry_lock = TRY(FileLock::exclusive(paths.registry_lock(), false));
  // An earlier start killed before its first record left the launch's
  // secrets behind: they go now rather than with the next prune.
  (void)remove_dead_launch_environments(paths);
  const std::optional<SessionRecord> predecessor = TRY(finished_predecessor(paths, workspace, request.tag));

  // Held from before the first directory exists to the caller's end of
  // the hold: until here a signal that acts at once leaves nothing behind
  // (the lock is the kernel's to release), and the lock wait, which has no
  // time limit, stays interruptible.
  if (cancel) TRY(cancel->engage());
  // Held until the start is settled: dropped after the guard, whose
  // rollback still belongs to the start, and before registry_lock.
  std::optional<FileLock> start_lock;
  // Dropped before registry_lock: a guard still armed rolls back under it.
  StartTransactionGuard guard(paths, roots, id);
  auto ready = spawn_and_wait(paths, id, workspace, request, launch, std::move(plan), guard, start_lock, cancel);
  if (!ready) return with_rollback(std::move(ready).error(), guard, "startup failed", "rollback also failed");
  // The last point a signal undoes the start: the worker is ready but
  // nothing is committed yet. From here the start completes, and a signal
  // stays held for the caller.
  if (cancel) {
    if (auto st = cancel->check(); !st)
      return with_rollback(std::move(st).error(), guard, "startup failed", "rollback also failed");
  }
  TRY(commit_start(paths, id, predecessor, guard));
  return std::move(*ready);
}

}  // namespace vorsa
