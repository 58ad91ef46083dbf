// The worker's start-up transaction: a `starting` record becomes a running
// session (socket listening, workload running in its terminal under
// containment, history open, service threads released) or a failed one.
//
// It is all or nothing. The commit point is the write of `session.json`
// with phase `running`. Every failure after `worker.lock` was taken and
// checked is undone by WorkerStartupGuard (startup_guard.hpp).
//
// A termination request cancels the start-up at any checkpoint, including
// right after the commit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/control_socket.hpp"
#include "worker/launch_environment.hpp"
#include "worker/service_threads.hpp"
#include "worker/startup_guard.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {

// The history path must not exist, or be a regular file (not followed if a
// symbolic link). Failures: "inspect history path {path}" over the system
// error; "history path {path} exists but is not a regular file".
Status validate_existing_history_node(const std::string& path);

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
