// The reading side of the history store: recovery of the newest intact
// committed generation, the legacy log's tail, and the client's read of a
// session's history once its worker is gone. Nothing here writes a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/base/sha256.hpp"
#include "lib/history/history_format.hpp"

namespace vorsa {

// One verified generation of the store.
struct RecoveredHistory {
  HistoryCommit commit;
  // The last min(capacity, limit, committed_len) bytes of the committed payload.
  std::string tail;
  // Digest state over the whole committed payload, open for appends.
  Sha256 hasher;
};

struct V2Recovery {
  std::optional<RecoveredHistory> history;  // absent: there is no store
  bool marker_present = false;
};

// The newest generation whose commit, bank header and payload all verify. A
// damaged newest generation falls back to an intact older one; per-slot
// failures only matter when no slot survives.
Result<V2Recovery> recover_v2_history(const std::string& history_path, uint64_t limit);

// The validated marker, or nothing when its file does not exist.
Result<std::optional<HistoryMarker>> read_history_marker(const std::string& history_path);

struct LegacyTail {
  std::string tail;
  uint64_t length = 0;  // the log's length, 0 when absent
  bool present = false;
};

Result<LegacyTail> read_legacy_history_tail(const std::string& history_path, uint64_t limit);

// Largest tail the client reads back itself.
inline constexpr uint64_t kMaxPersistedTailBytes = 16777216;

// The client's read of a session's history when its worker is gone: the
// recovered store's tail, else the legacy log's tail. `count` bounds it
// (never above kMaxPersistedTailBytes). Read-only: never repairs anything.
Result<std::string> read_persisted_history_tail(const std::string& history_path, std::optional<uint64_t> count);

}  // namespace vorsa
