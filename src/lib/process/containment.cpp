/*
 * Drives a containment to empty using its virtual kill, signal and members: stop signals and waits
 * out the grace time, and kill_until_empty then repeats kill and look until a look finds nothing.
 */
#include "lib/process/containment.hpp"

#include <signal.h>

#include <thread>

namespace vorsa {

namespace {

template <typename T>
Result<T> labelled(Result<T> r, const std::string& context) {
  if (r || context.empty()) return r;
  return std::move(r).context(context);
}

void sleep_within(std::chrono::milliseconds step, Deadline deadline) {
  // Capped at the time left: a 25 ms step with 10 ms remaining sleeps 10 ms.
  std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(step, deadline.remaining()));
}

}  // namespace

Result<bool> Containment::populated(Deadline deadline) const { return !TRY(members(deadline)).empty(); }

Status Containment::kill_until_empty(Deadline deadline, const EmptyingSteps& steps) const {
  for (;;) {
    TRY(labelled(kill(deadline), steps.kill));
    if (steps.after_kill) TRY(steps.after_kill());
    if (!TRY(labelled(populated(deadline), steps.inspect))) return ok();
    // Tested after the look, so a containment just found empty is a success even if the deadline
    // passed meanwhile.
    if (deadline.passed()) return timed_out(steps.timeout.empty() ? emptying_stage() : steps.timeout);
    sleep_within(steps.poll, deadline);
  }
}

Status Containment::stop(int sig, Deadline grace, Deadline deadline, const EmptyingSteps& steps) const {
  if (sig != SIGKILL) {
    TRY(signal(sig, deadline));
    const Deadline until = grace.min(deadline);
    for (;;) {
      if (!TRY(populated(deadline))) return ok();
      // Running out of grace is no error; the members left go on to the kill below.
      if (until.passed()) break;
      sleep_within(steps.poll, until);
    }
  }
  return kill_until_empty(deadline, steps);
}

}  // namespace vorsa
