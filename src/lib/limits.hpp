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

}  // namespace vorsa
