/*
 * Turns timeouts into instants on the steady clock and measures waits against them. Both factories
 * go through checked_add and differ only on overflow: one returns none, the other the clock's last
 * instant.
 */
#include "lib/sys/deadline.hpp"

#include <thread>

namespace vorsa {

std::optional<Deadline::Clock::time_point> checked_add(Deadline::Clock::time_point at, Deadline::Clock::duration d) {
  using Rep = Deadline::Clock::rep;
  Rep sum;
  // Signed overflow would be undefined behaviour, so the builtin reports it instead.
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return Deadline::Clock::time_point(Deadline::Clock::duration(sum));
}

std::optional<Deadline> Deadline::checked_after(Clock::duration timeout) {
  auto at = checked_add(Clock::now(), timeout);
  if (!at) return std::nullopt;
  return Deadline(*at);
}

Deadline Deadline::after(Clock::duration timeout) {
  auto at = checked_add(Clock::now(), timeout);
  return Deadline(at ? *at : Clock::time_point::max());
}

Deadline::Clock::duration Deadline::remaining() const {
  // Read once, so the comparison and the subtraction agree and the result is never negative.
  auto now = Clock::now();
  return now >= at_ ? Clock::duration::zero() : at_ - now;
}

Error timed_out(std::string_view stage) { return Error::kind(ErrorKind::timed_out, cat("timed out ", stage)); }

Status Deadline::check(std::string_view stage) const {
  if (passed()) return timed_out(stage);
  return ok();
}

Status Deadline::sleep_poll(std::string_view stage, Clock::duration step) const {
  TRY(check(stage));
  // With 30 ms left and a 100 ms step this sleeps about 30 ms, and the check after it then fails.
  std::this_thread::sleep_for(std::min(step, remaining()));
  return check(stage);
}

}  // namespace vorsa
