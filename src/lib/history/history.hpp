// The worker's writer of a session's output history (formats and the reason
// each step is crash-safe: history_format.hpp).
//
// Appends only touch memory. A flush makes the new bytes durable twice: in
// the legacy log (appended in place, or rewritten whole from the tail) and in
// the v2 store (appended after the current bank's committed prefix and
// committed, or compacted into the other bank). Step order of an append to
// the bank: cut any uncommitted suffix, write the new bytes after the
// committed prefix, sync the data, publish the commit into the slot of the
// older commit, check the marker. A compaction publishes a whole new bank in
// the slot the current commit does not use before committing it.
//
// Not thread-safe: the output hub calls every member under its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/history/byte_ring.hpp"
#include "lib/history/history_format.hpp"
#include "lib/history/history_fs.hpp"
#include "lib/history/history_recovery.hpp"

namespace vorsa {

class History {
 public:
  // Recovers the store (or migrates a lone legacy log into a new store),
  // publishes a missing marker, re-compacts a store written for another
  // bound and rewrites the legacy log to the recovered tail.
  static Result<History> open(std::string history_path, uint64_t history_bytes, HistoryFs& fs = system_history_fs());

  // Memory only.
  Status append(std::string_view bytes);
  // Does nothing when nothing was appended since the last complete flush.
  Status flush();
  // Replaces the legacy log by the current tail (removes it when
  // history_bytes is 0).
  Status repair_legacy_compatibility();

  const std::string& path() const { return path_; }
  uint64_t history_bytes() const { return history_bytes_; }
  // The last history_bytes bytes of the stream.
  const ByteRing& tail() const { return tail_; }
  uint64_t position() const { return position_; }
  bool dirty() const { return dirty_; }
  // The newest published commit, if any (its tail stays empty).
  const std::optional<RecoveredHistory>& current() const { return current_; }

  // The generation after `current` (1 without one).
  static Result<uint64_t> next_commit_generation(const HistoryCommit* current);

 private:
  History(std::string path, uint64_t history_bytes, HistoryFs& fs);

  Status flush_legacy_compatibility();
  Status append_to_bank();
  Status publish_compaction();
  // Completes the metadata checksum and publishes `commit` into its slot.
  Result<HistoryCommit> publish_commit(HistoryCommit commit);
  // Stamps the stream end and data checksum on `next`, publishes its commit
  // and then the marker, and makes it the current generation.
  Status publish_generation(HistoryCommit next, Sha256 hasher);
  // Makes the new generation current.
  void adopt(HistoryCommit commit, Sha256 hasher);

  std::string path_;
  HistoryFs* fs_;
  ByteRing tail_;
  // The bytes not yet committed to the store are always the newest ones of
  // the stream, at most history_bytes of them: the last pending_len_ bytes
  // of tail_. Fewer than position_ - durable_position_ means some were
  // dropped before they could be committed.
  uint64_t pending_len_ = 0;
  std::optional<RecoveredHistory> current_;
  // The id drawn for the store this writer creates, while it has none.
  std::optional<Uuid> new_store_id_;
  uint64_t history_bytes_ = 0;
  uint64_t position_ = 0;
  uint64_t durable_position_ = 0;
  uint64_t legacy_position_ = 0;
  uint64_t legacy_len_ = 0;
  bool dirty_ = false;
  bool legacy_enabled_ = false;
};

// Makes sure the store's marker exists and names the commit's store and
// session; an existing marker is never rewritten.
Status publish_history_marker(HistoryFs& fs, const std::string& history_path, const HistoryCommit& commit);

}  // namespace vorsa
