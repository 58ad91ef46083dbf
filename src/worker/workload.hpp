// Starting the session's workload: session leader on the pseudo-terminal,
// inside the containment cgroup when the session has one, with the
// session's command line, working directory and environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/spawn.hpp"
#include "screen/screen_tracker.hpp"
#include "worker/launch_environment.hpp"

namespace vorsa {

// The variables the client handed over for the workload (name -> value).
using LaunchEnvironment = std::map<std::string, std::string>;

// The workload's environment, as "NAME=value" entries: the worker's own
// environment (`base`, environ's form), then every launch variable, then
// the session identity, then PATH = <directory of the worker's executable>
// ":" <the PATH so far: the launch's, else the worker's> (when that
// directory is known), and last the removals of the record's env_unset.
std::vector<std::string> workload_environment(const SessionRecord& record, const LaunchEnvironment& launch,
                                              const std::vector<std::string>& base,
                                              const std::string& worker_executable);

// Starts the workload (Child::spawn) as the leader of a new session with
// `slave` as its controlling terminal and standard streams, in the
// record's working directory, its program looked up in its own PATH.
// `cgroup_procs`, when valid, is the cgroup.procs file the workload writes
// its own pid to before its program starts. Both descriptors are closed on
// every path. Failures: "empty workload command", or "spawn workload" over
// the system error of the clone, the working directory, a pre-exec step or
// the exec.
Result<Child> spawn_workload_process(const SessionRecord& record, const LaunchEnvironment& launch, UniqueFd slave,
                                     UniqueFd cgroup_procs);

struct ChildSlot;  // service_threads.hpp

// The terminal and the workload, once started.
struct StartedWorkload {
  UniqueFd reader_master;  // the terminal's master, for the PTY reader
  UniqueFd kept_master;    // its duplicate, for the runtime (input, resizes, status)
  int32_t pid = 0;         // the workload's leader, also its process group
  // Its start time, read before anything could reap it; none when that
  // read failed.
  std::optional<uint64_t> start_time_ticks;
};

// The start-up's workload step, in the one order the worker and the tests
// share: the terminal opened at `size`; with a cgroup, its cgroup.procs
// opened (its error unchanged); the workload spawned on the terminal
// (spawn_workload_process), inside the cgroup before its program runs;
// `launch` wiped whatever the outcome; the leader's handle put into `slot`;
// and only then the scope's anchor released. The anchor kept the scope
// alive until the workload joined and must go now, or the containment
// never becomes empty; a failure of the release still leaves the leader in
// `slot`, to be reaped through its own handle by the roll-back.
Result<StartedWorkload> start_workload(const SessionRecord& record, PrivateEnvironment& launch, TerminalSize size,
                                       const std::optional<Cgroup>& cgroup, ChildSlot& slot);

}  // namespace vorsa
