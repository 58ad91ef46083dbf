// The start transaction: one StartRequest becomes a running session.
//
// Order of a start (each step that fails ends it):
//   checks, nothing created yet: SIGCHLD must let us wait for our own
//   children; the tag; the workspace made canonical; the session id drawn;
//   the memory limit parsed; the configuration loaded and the launch
//   resolved (skip-permission words appended when no command was given);
//   the command executable; the worker program determinable; the control
//   socket path short enough for the platform.
//   registry.lock taken (blocking, no time limit) and held to the end:
//   the newest record holding the workspace and tag must be finished, and
//   then becomes the predecessor this session supersedes.
//   spawn and wait, under a StartTransactionGuard: the runtime directory, the
//   session's start lock taken (start_lock.hpp; held to the end, after the
//   rollback of a failed start too), the state directory,
//   launch-environment.json (0600; deleted when this step ends, whatever
//   its outcome, before anything is kept as evidence), session.json in
//   phase `starting`, a fresh worker.log, the worker spawned, the
//   readiness wait (worker_readiness.hpp).
//   commit: the predecessor retired to retired-sessions, the worker handed
//   to the reaper, the archive deleted, with the predecessor's runtime
//   directory.
// A failure after the guard exists is rolled back (start_rollback.hpp).
//
// Signals given as `cancel` (a hold the caller owns) are engaged just before
// the guard exists and taken before the spawn, at each pass of the
// readiness wait and once more after it: each of those is rolled back as a
// failure is, with the error "interrupted by SIG{NAME}" of kind cancelled.
// One that arrives after that last point, while the predecessor is retired
// and the worker handed off, stays held for the caller, who ends the hold
// once the session is reported.
//
// The worker is started as
//   <worker> worker --id <uuid> [--rows R --cols C]
// (or `P -m vorsa worker ...` through a given worker program), in a new
// session (so it leads its own process group), SIGTERM and SIGINT blocked,
// every other signal at its default disposition, standard input and output
// on /dev/null, standard error on worker.log, no other descriptor of ours,
// the client's environment with VORSA_RUNTIME_DIR, VORSA_STATE_DIR and
// VORSA_CONFIG set to the client's own roots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/limits.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

class SignalHold;

struct StartRequest {
  std::string workspace{kDefaultWorkspace};  // canonicalised by the start
  std::string tag{kDefaultTag};              // validated by the start
  std::vector<std::string> command = {};     // empty: none given
  std::optional<std::string> engine = {};
  std::optional<std::string> profile = {};
  std::optional<std::string> cwd = {};
  std::map<std::string, std::string> env = {};
  std::optional<std::string> memory = {};  // a byte-size text
  std::optional<uint64_t> pids = {};
  std::optional<uint64_t> cpu_quota_us = {};
  uint64_t cpu_period_us = kDefaultCpuPeriodUs;  // used only with a quota
  std::optional<uint64_t> history_bytes = {};
  uint64_t startup_timeout_ms = kDefaultStartupTimeoutMs;
  std::optional<uint16_t> rows = {};  // passed to the worker only with `cols`
  std::optional<uint16_t> cols = {};
  bool no_skip_permissions = false;
  std::optional<std::string> worker_program = {};  // launch the worker through this program
};

// The ready session's record, as the worker wrote it. Runs on the calling
// thread; blocks for registry.lock, then at most about startup_timeout_ms
// for readiness (plus a rollback's bounded time). `cancel` may be null.
Result<SessionRecord> start_session(const Paths& paths, const ProcessRoots& roots, const StartRequest& request,
                                    SignalHold* cancel = nullptr);

}  // namespace vorsa
