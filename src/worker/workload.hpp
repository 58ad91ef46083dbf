// Starting the session's workload: session leader on the pseudo-terminal,
// inside the containment cgroup when the session has one, with the
// session's command line, working directory and environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/process/cgroup.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

// The variables the client handed over for the workload (name -> value).
using LaunchEnvironment = std::map<std::string, std::string>;

// The workload's environment, as "NAME=value" entries: the worker's own
// environment (`base`, environ's form), then every launch variable, then
// the session identity, then PATH = <directory of the worker's executable>
// ":" <the worker's PATH> (when that directory is known), and last the
// removals of the record's env_unset.
std::vector<std::string> workload_environment(const SessionRecord& record, const LaunchEnvironment& launch,
                                              const std::vector<std::string>& base,
                                              const std::string& worker_executable);

// The candidates tried for `program`: itself when it holds a '/', else one
// per component of `path` ("" meaning the working directory), or of
// "/bin:/usr/bin" when the workload has no PATH.
std::vector<std::string> program_candidates(const std::string& program, const std::string* path);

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

// The start-up's entry: with a cgroup, its cgroup.procs is opened first
// (its error unchanged) and, once the workload runs inside it, the scope's
// anchor is released (a failure of that fails the spawn; the start-up's
// roll-back then stops the workload through the cgroup).
Result<Child> spawn_workload(const SessionRecord& record, const LaunchEnvironment& launch, int master,
                             UniqueFd slave, const Cgroup* cgroup);

}  // namespace vorsa
