// Resource limits of a session. Every member may be absent; all four absent
// means no limit. Checked by validate_limits (paths.hpp).
#pragma once

#include <cstdint>
#include <optional>

namespace vorsa {

struct Limits {
  std::optional<uint64_t> memory_bytes = std::nullopt;   // bytes
  std::optional<uint64_t> pids = std::nullopt;           // task count
  std::optional<uint64_t> cpu_quota_us = std::nullopt;   // microseconds per period
  std::optional<uint64_t> cpu_period_us = std::nullopt;  // microseconds

  bool operator==(const Limits&) const = default;
};

inline constexpr uint64_t kDefaultCpuPeriodUs = 100000;

// A session runs in a cgroup only for a memory, task or CPU-quota limit; a
// CPU period alone limits nothing.
inline bool limits_need_cgroup(const Limits& l) {
  return l.memory_bytes.has_value() || l.pids.has_value() || l.cpu_quota_us.has_value();
}

// The CPU quota as a whole percentage of one CPU, rounded up, in exact
// integer arithmetic: ceil(quota * 100 / period) with the default period
// when none is set. None without a quota, or when the result does not fit
// 64 bits. A period of 0 counts as the default.
inline std::optional<uint64_t> cpu_quota_percent(const Limits& l) {
  if (!l.cpu_quota_us) return std::nullopt;
  unsigned __int128 period = l.cpu_period_us.value_or(kDefaultCpuPeriodUs);
  if (period == 0) period = kDefaultCpuPeriodUs;
  unsigned __int128 scaled = static_cast<unsigned __int128>(*l.cpu_quota_us) * 100;
  unsigned __int128 percent = (scaled + period - 1) / period;
  if (percent > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(percent);
}

}  // namespace vorsa
