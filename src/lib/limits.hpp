// Resource limits of a session. Every member may be absent; all four absent
// means no limit. Checked by validate_limits (paths.hpp).
#pragma once

#include <cstdint>
#include <optional>

namespace vorsa {

struct Limits {
  std::optional<uint64_t> memory_bytes;   // bytes
  std::optional<uint64_t> pids;           // task count
  std::optional<uint64_t> cpu_quota_us;   // microseconds per period
  std::optional<uint64_t> cpu_period_us;  // microseconds

  bool operator==(const Limits&) const = default;
};

}  // namespace vorsa
