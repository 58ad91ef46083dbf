// The bound on a kill's grace period, and the wall clock of record time
// stamps.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/base/error.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxKillGraceMs = 30000;

// At most kMaxKillGraceMs.
Result<std::chrono::milliseconds> kill_grace_duration(uint64_t ms);

// Wall clock in milliseconds since the Unix epoch (0 before it).
uint64_t now_ms();

}  // namespace vorsa
