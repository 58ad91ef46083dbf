// Containment: everything a session started, held where it can be listed,
// signalled, killed and proved empty.
//
// A session with limits is contained in its cgroup (Cgroup, cgroup.hpp);
// one without is contained in the process tree below its worker
// (ProcessTree, process_tree.hpp), which a child subreaper keeps whole.
// Callers make that choice once (session_containment) and from then on ask
// the same questions of either.
//
// Every member is signalled through a pidfd of a process that was proved
// to be a member once pinned, so a signal never reaches a later holder of
// a member's pid. A containment that has gone counts as empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/deadline.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kContainmentPollInterval{25};
// How long the cleanup of a failed session start (the worker's own, or the
// launcher's after it) has to kill what was started and prove it gone.
inline constexpr std::chrono::milliseconds kStartupCleanupTimeout{2000};

// How one kill-until-empty run names its failures, and what it does
// between its rounds.
struct EmptyingSteps {
  std::string kill = {};     // context of a failed kill; empty: the error as it is
  std::string inspect = {};  // context of a failed look at the members
  std::string timeout = {};  // the stage in "timed out <stage>"; empty: the containment's own
  // Runs after every kill, before the members are looked at (the worker
  // reaps its adopted orphans there); its error ends the run unchanged.
  std::function<Status()> after_kill = {};
  std::chrono::milliseconds poll = kContainmentPollInterval;
};

class Containment {
 public:
  virtual ~Containment() = default;

  // How messages name it: "cgroup" or "descendants".
  virtual std::string_view noun() const = 0;
  // The stage of kill_until_empty's time-out when the caller names none.
  virtual std::string_view emptying_stage() const = 0;

  // The processes in it now.
  virtual Result<std::vector<uint32_t>> members(Deadline deadline) const = 0;
  // Whether any process is in it.
  virtual Result<bool> populated(Deadline deadline) const;
  // `sig` to every member.
  virtual Status signal(int sig, Deadline deadline) const = 0;
  // SIGKILL to every member, once.
  virtual Status kill(Deadline deadline) const = 0;

  // Kills every member, then looks every `poll` until nothing is left,
  // killing again whatever is: success only once it was found empty. Past
  // the deadline: "timed out <stage>" (ErrorKind::timed_out).
  Status kill_until_empty(Deadline deadline, const EmptyingSteps& steps = {}) const;
  // `sig` to every member, then up to the grace deadline (never past
  // `deadline`) for them to leave, then kill_until_empty for what is left.
  // SIGKILL goes straight to kill_until_empty.
  Status stop(int sig, Deadline grace, Deadline deadline, const EmptyingSteps& steps = {}) const;
};

// A deadline that never passes, for a look that has no bound of its own.
inline Deadline no_deadline() { return Deadline(Deadline::Clock::time_point::max()); }

}  // namespace vorsa
