/*
 * Computes the earliest modification time that qualifies a log, and tells files apart by identity.
 */
#include "agent_events/log_places.hpp"

#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr uint64_t kThresholdSlackMs = 5000;

}  // namespace

uint64_t transcript_time_threshold(uint64_t created_at_ms) {
  // Avoids unsigned wrap-around: 3000 gives 0, 12000 gives 7000.
  return created_at_ms < kThresholdSlackMs ? 0 : created_at_ms - kThresholdSlackMs;
}

std::optional<FileIdentity> regular_file_identity(const std::string& path) {
  auto st = regular_file_stat(path);
  if (!st) return std::nullopt;
  return file_identity(*st);
}

}  // namespace vorsa
