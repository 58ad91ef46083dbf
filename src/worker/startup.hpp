// The worker's start-up transaction: a `starting` record becomes a running
// session (socket listening, workload running in its terminal under
// containment, history open, service threads released) or a failed one.
//
// It is all or nothing. The commit point is the write of `session.json`
// with phase `running`. Every failure after `worker.lock` was taken and
// checked is undone by WorkerStartupGuard: it kills and reaps what was started
// (the workload leader through its own handle before any reap-any, so its
// status is never taken by someone else), proves the descendant tree and
// the cgroup empty within one 2 s deadline, records phase `failed` with the
// reason and `containment_empty`, and only when that record was written and
// the containment proven empty removes the cgroup, the socket and the
// session's runtime directory; otherwise they stay as evidence.
//
// A termination request cancels the start-up at any checkpoint, including
// right after the commit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/control_socket.hpp"
#include "worker/launch_environment.hpp"
#include "worker/service_threads.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {

// The history path must not exist, or be a regular file (not followed if a
// symbolic link). Failures: "inspect history path {path}" over the system
// error; "history path {path} exists but is not a regular file".
Status validate_existing_history_node(const std::string& path);

class WorkerStartupGuard {
 public:
  WorkerStartupGuard(const Paths& paths, const SessionRecord& record);
  // A guard still armed here was left some other way than rollback or
  // disarm: it rolls back with "worker startup aborted before commit".
  ~WorkerStartupGuard();
  WorkerStartupGuard(const WorkerStartupGuard&) = delete;
  WorkerStartupGuard& operator=(const WorkerStartupGuard&) = delete;

  // cleanup with the error's whole chain as the reason.
  void rollback(const Error& error);
  // The commit succeeded: give up the shares of the workload and cgroup.
  void disarm();
  // The rollback proper; does nothing unless armed.
  void cleanup(const std::string& reason);

  // The record as last written (or as read before the first write).
  SessionRecord record;
  const std::string record_path;
  const std::string runtime_dir;
  const std::string socket_path;
  std::optional<Cgroup> cgroup;
  std::shared_ptr<ChildSlot> child;
  bool scope_spawned = false;

 private:
  bool armed_ = true;
};

struct StartedSession {
  UniqueFd listener;
  FileIdentity socket_identity;
  std::shared_ptr<WorkerRuntime> runtime;
};

// The start-up body, from the first checkpoint to the commit and the
// release of the service threads. `roots` place the session's cgroup and
// its helpers. `full_env` is the record's env map as read (the launch
// environment when no file was handed over). A signal `termination` takes
// cancels the start-up at its next checkpoint; the termination thread waits
// on it afterwards.
Result<StartedSession> run_worker_startup(const Paths& paths, const ProcessRoots& roots,
                                          std::optional<TerminalSize> initial_size, PrivateEnvironment full_env,
                                          WorkerStartupGuard& guard, const std::shared_ptr<SignalBridge>& termination);

}  // namespace vorsa
