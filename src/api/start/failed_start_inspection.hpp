// What the launcher's start-up cleanup uses to look at and act on the
// processes of a failed start: one deadline shared by every step, processes
// held by a pidfd whose identity was proved by start time, and the listing
// of the stopped worker's descendants.
//
// Identity is never taken from a pid alone: processes are pinned
// (PinnedProcess, lib/sys/pidfd.hpp), and the worker's start time is
// compared at every look. A process that has
// vanished is an absent result or a success, never an error, except for the
// worker itself while it must be stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

inline constexpr std::chrono::milliseconds kCleanupPollInterval{10};
inline constexpr size_t kStartupDescriptorReserve = 17;
inline constexpr size_t kMaxStartupDescendants = 4096;

// The one deadline of a start-up cleanup.
class CleanupDeadline {
 public:
  explicit CleanupDeadline(Deadline at) : at_(at) {}
  static CleanupDeadline after(std::chrono::milliseconds d) { return CleanupDeadline(Deadline::after(d)); }

  Deadline deadline() const { return at_; }
  // "timed out <stage>" once the deadline has passed.
  Status check(std::string_view stage) const;
  // Checks, sleeps the smaller of 10 ms and the time left, checks again.
  Status sleep_poll(std::string_view stage) const;

 private:
  Deadline at_;
};

// PinnedProcess::pin between two checks of the deadline; none when the
// process no longer exists.
Result<std::optional<PinnedProcess>> open_startup_descendant(uint32_t pid, const CleanupDeadline& deadline);
// Signal 0 only proves that signalling through the pidfd works.
Status signal_startup_descendant(const PinnedProcess& process, int sig, const CleanupDeadline& deadline);
// Whether the pinned process has exited (a zombie has).
Result<bool> pidfd_exited(const PinnedProcess& process, const CleanupDeadline& deadline);
// State and start time from /proc/<pid>/stat; none when it is gone.
Result<std::optional<ProcStat>> process_state_and_start_time(uint32_t pid, const CleanupDeadline& deadline);
// Success when the worker is stopped and still the same process.
Status ensure_startup_worker_stopped(uint32_t pid, uint64_t start_ticks, const CleanupDeadline& deadline);
// The stopped worker's descendants, breadth first, at most `capacity`.
Result<std::vector<uint32_t>> startup_descendant_pids(uint32_t pid, uint64_t start_ticks, size_t capacity,
                                                      const CleanupDeadline& deadline);
// How many descendants (and pidfds) a cleanup may hold: the descriptor
// head-room less 17, at most 4096.
Result<size_t> startup_descendant_capacity(uint64_t soft_limit, uint64_t open_descriptors);

}  // namespace vorsa
