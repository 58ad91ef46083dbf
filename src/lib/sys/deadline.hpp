// Deadlines on the monotonic clock.
//
// Work that waits on the kernel or on other processes takes a Deadline and,
// once it has passed, fails with "timed out <stage>" naming what it was
// doing. Poll loops sleep in short steps (the caller's interval) so that a
// deadline is never overshot by more than one step.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  // now + timeout, or none when that instant does not fit the clock.
  static std::optional<Deadline> checked_after(Clock::duration timeout);
  // now + timeout, saturating at the clock's end.
  static Deadline after(Clock::duration timeout);

  Clock::time_point instant() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // Time left, zero once passed.
  Clock::duration remaining() const;
  // The earlier of this deadline and `other`.
  Deadline min(Deadline other) const { return Deadline(std::min(at_, other.at_)); }

  // "timed out <stage>" when the deadline has passed.
  Status check(std::string_view stage) const;
  // Checks, sleeps for the smaller of `step` and the time left, checks again.
  Status sleep_poll(std::string_view stage, Clock::duration step) const;

 private:
  Clock::time_point at_;
};

// The error of a passed deadline: "timed out <stage>" (ErrorKind::timed_out).
Error timed_out(std::string_view stage);

// `at + d`, or none when it would leave the clock's range.
std::optional<Deadline::Clock::time_point> checked_add(Deadline::Clock::time_point at, Deadline::Clock::duration d);

}  // namespace vorsa
