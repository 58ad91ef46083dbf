/*
 * Refuses a kill grace above the bound rather than clamping it, and reads the system clock as
 * unsigned milliseconds.
 */
#include "lib/session/timing.hpp"

namespace vorsa {

Result<std::chrono::milliseconds> kill_grace_duration(uint64_t ms) {
  if (ms > kMaxKillGraceMs) {
    return Error(cat("kill grace exceeds maximum of ", kMaxKillGraceMs, " ms"), ErrorKind::invalid_input);
  }
  return std::chrono::milliseconds(ms);
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch counts negative; cast unchecked, it would wrap to a huge stamp.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vorsa
