// Child processes held by a pidfd from the moment they exist.
//
// Every child of this system is started by Child::spawn from a SpawnPlan.
// The child is created with clone(CLONE_PIDFD), so there is no window in
// which its pid could be reaped by someone else and reused before we hold
// it. Everything the child needs is built before the clone; between the
// clone and the exec the child makes only async-signal-safe calls, in this
// order: standard streams, working directory, default dispositions for
// every signal and the plan's signal mask, a new session, the controlling
// terminal, joining a cgroup, marking inherited descriptors close-on-exec
// (when the plan asks), the exec. A failure of any step travels back
// through a close-on-exec status pipe (the exec closing it is the success),
// so spawn reports it and the child never runs half prepared.
//
// Every signal goes through the pidfd; once the child has been reaped the
// handle remembers its status and refuses to signal (a raw-pid kill of a
// reaped child could hit an unrelated process).
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// Where a standard stream of the child goes: left as it is, the null
// device, a pipe (standard output only; read it through stdout_pipe()), or
// a descriptor of the plan's `fds`.
enum class Stdio { inherit, null, pipe, fd };

struct SpawnPlan {
  std::string program;            // argv[0]; executed as given (no PATH search) unless `candidates` says otherwise
  std::vector<std::string> args;  // argv[1..]
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Standard input, output and error for Stdio::fd.
  std::array<int, 3> fds = {-1, -1, -1};
  // The paths tried in turn, with execvp's rules (a missing one or a
  // refused one moves on; a refusal is remembered; any other failure ends
  // the search). Empty: `program` alone.
  std::vector<std::string> candidates = {};
  // The environment, "NAME=value" each; none: this process's. Spawn makes
  // no copy of it: a caller whose environment holds secrets moves it in
  // and wipes it here once spawn has returned.
  std::optional<std::vector<std::string>> env = std::nullopt;
  std::string cwd = {};  // empty: this process's
  bool new_session = false;
  // With a new session: becomes the child's controlling terminal and its
  // three standard streams, its foreground process group the child's.
  int terminal = -1;
  // A "cgroup.procs" open for writing: the child writes its own pid there,
  // so that its program starts inside the cgroup.
  int cgroup_procs = -1;
  // Blocked in the child; every other signal is unblocked.
  std::vector<int> blocked_signals = {};
  // Every descriptor above 2 is closed at the exec, also those this
  // process inherited without close-on-exec from whoever started it: a
  // long-lived child (a session's worker) then holds nothing of its
  // launcher's but what the plan names.
  bool close_inherited = false;
};

// The candidates an exec tries for `program`, as a shell looks a command
// up: the program itself when it holds a '/', else one per component of
// `path` ("" meaning the working directory), or of "/bin:/usr/bin" when
// there is no PATH.
std::vector<std::string> program_candidates(const std::string& program, const std::string* path);

// The value of the first "NAME=value" entry of `env` named `name`, as
// getenv takes the first; none when no entry has that name.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name);

// This process's environment as "NAME=value" entries, in its order, with
// each entry of `set` put in (in place of an entry of that name, else
// appended in the map's order) and then every name in `unset` removed: a
// name in both ends up removed.
std::vector<std::string> edited_environment(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& unset = {});

// Replaces this process with the plan's program, as the child of a spawn
// does: working directory, default dispositions for every signal and the
// plan's signal mask, then execvp's rules over the candidates with the
// plan's environment. Streams, session, terminal and cgroup are not
// touched. Returns only on failure, with the plain system error of the
// step that failed.
Status exec_in_place(const SpawnPlan& plan);

class Child {
 public:
  // Starts the plan. A step of the child that fails is reported here as its
  // system error under the step's name ("execute <program>", "change
  // directory to <cwd>", ...), after the child has been reaped.
  static Result<Child> spawn(const SpawnPlan& plan);

  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // Closes the descriptors; never waits (an unreaped child stays a zombie
  // until someone reaps it).
  ~Child() = default;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // The reading end of a piped standard output (invalid otherwise).
  UniqueFd& stdout_pipe() { return stdout_; }

  // Sends a signal through the pidfd. Once reaped: ErrorKind::invalid_input.
  Status kill(int sig);
  // Reaps the child if it has exited; its wait status (as from waitpid) or
  // none while it runs. After reaping, returns the remembered status.
  Result<std::optional<int>> try_wait();
  // Blocks until the child has exited and reaps it.
  Result<int> wait();
  bool reaped() const { return status_.has_value(); }
  std::optional<int> status() const { return status_; }

 private:
  Result<std::optional<int>> wait_impl(bool block);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  std::optional<int> status_;
};

// Kills a child with SIGKILL (a failure is ignored) unless it was already
// reaped, and reaps it on a short-lived detached thread that then closes its
// descriptors. Falls back to reaping on the calling thread when no thread
// can be started.
void kill_and_reap_in_background(Child child);

}  // namespace vorsa
