#include "lib/history/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A writer killed while it published the legacy log, a bank, a commit or
// the marker left its temporary file next to them (a bank's is as large as
// the bank); nothing else would ever remove it.
void remove_stale_history_temporaries(const std::string& history_path) {
  const std::string name(path_file_name(history_path).value_or("history.bin"));
  const std::string sidecars = name + ".v2.";
  std::string dir = path_parent(history_path).value_or(".");
  remove_stale_temporaries(dir.empty() ? "." : dir, [&](std::string_view target) {
    return target == "history" || target.starts_with(sidecars);
  });
}

// `hasher` fed with `pieces` in order.
Sha256 extended(Sha256 hasher, BytePieces pieces) {
  for (std::string_view piece : pieces) hasher.update(piece);
  return hasher;
}
}  // namespace

History::History(std::string path, uint64_t history_bytes, HistoryFs& fs)
    : path_(std::move(path)), fs_(&fs), tail_(history_bytes), history_bytes_(history_bytes) {}

Result<History> History::open(std::string history_path, uint64_t history_bytes, HistoryFs& fs) {
  if (history_bytes > kMaxHistoryBytes) return history_bytes_too_large(history_bytes);
  remove_stale_history_temporaries(history_path);
  V2Recovery recovered = TRY(recover_v2_history(history_path, history_bytes));
  History h(std::move(history_path), history_bytes, fs);

  if (!recovered.history) {
    LegacyTail legacy = TRY(read_legacy_history_tail(h.path_, history_bytes));
    h.tail_.append(legacy.tail);
    h.position_ = h.durable_position_ = legacy.length;
    h.legacy_position_ = h.legacy_len_ = legacy.length;
    h.legacy_enabled_ = true;
    if (!legacy.present) return h;
    // Migration: the legacy content becomes the first bank of a new store.
    if (legacy.length > history_bytes) TRY(h.repair_legacy_compatibility());
    TRY(h.publish_compaction());
    return h;
  }

  RecoveredHistory& rec = *recovered.history;
  h.tail_.append(rec.tail);
  rec.tail.clear();
  h.position_ = h.durable_position_ = rec.commit.stream_end;
  h.legacy_position_ = h.legacy_len_ = 0;
  h.legacy_enabled_ = false;
  uint64_t capacity = rec.commit.capacity;
  h.current_ = std::move(rec);
  if (!recovered.marker_present) TRY(publish_history_marker(*h.fs_, h.path_, h.current_->commit));
  if (capacity != history_bytes) TRY(h.publish_compaction());
  TRY(h.repair_legacy_compatibility());
  return h;
}

Status History::append(std::string_view bytes) {
  if (bytes.size() > kU64Max - position_) return Error("history stream position overflow", ErrorKind::invalid_input);
  // The tail keeps only its last history_bytes bytes, and the pending ones
  // are among them; with a bound of 0 both stay empty.
  tail_.append(bytes);
  pending_len_ = std::min<uint64_t>(pending_len_ + bytes.size(), history_bytes_);
  position_ += bytes.size();
  dirty_ = true;
  return ok();
}

Result<uint64_t> History::next_commit_generation(const HistoryCommit* current) {
  if (current == nullptr) return uint64_t{1};
  if (current->commit_generation == kU64Max) return Error("history commit generation overflow");
  return current->commit_generation + 1;
}

Status History::flush() {
  if (!dirty_) return ok();
  // The legacy step comes first; when it fails the store is left alone in
  // this flush so that the next one retries both in the same order.
  TRY(flush_legacy_compatibility());
  if (!current_) return publish_compaction();
  if (position_ < durable_position_) return Error("history durable position exceeds observed position");
  uint64_t since = position_ - durable_position_;
  uint64_t total = current_->commit.committed_len + pending_len_;
  // Bytes dropped from pending cannot be appended: only a whole new bank
  // holding the tail keeps the committed payload a contiguous stretch.
  if ((history_bytes_ != 0 && pending_len_ != since) || total > 2 * history_bytes_) return publish_compaction();
  return append_to_bank();
}

Status History::flush_legacy_compatibility() {
  if (position_ < legacy_position_) return Error("legacy history position exceeds observed history");
  uint64_t delta = position_ - legacy_position_;
  if (delta == 0 && legacy_enabled_) return ok();
  if (history_bytes_ == 0 || !legacy_enabled_ || tail_.size() < delta || legacy_len_ + delta > 2 * history_bytes_)
    return repair_legacy_compatibility();

  if (!TRY(validate_optional_history_node(path_, kLegacyHistoryLabel))) return repair_legacy_compatibility();
  auto opened = TRY(open_optional_history_file(path_, kLegacyHistoryLabel, true));
  if (!opened) return Error(cat("legacy history disappeared: ", path_), ErrorKind::not_found);
  const struct stat st = TRY(stat_fd(opened->get()));
  if (static_cast<uint64_t>(st.st_size) != legacy_len_) {
    // Someone else changed the log: only a rewrite can make it match again.
    opened->reset();
    return repair_legacy_compatibility();
  }
  Status st_write = fs_->write_at(opened->get(), path_, tail_.pieces_last(delta), legacy_len_);
  if (st_write) st_write = fs_->sync_data(opened->get(), path_);
  if (!st_write) {
    legacy_enabled_ = false;
    return std::move(st_write).context(cat("append legacy history ", path_));
  }
  legacy_position_ = position_;
  legacy_len_ += delta;
  return ok();
}

Status History::repair_legacy_compatibility() {
  bool present = TRY(validate_optional_history_node(path_, kLegacyHistoryLabel));
  if (history_bytes_ > 0) {
    Status st = fs_->atomic_write_bytes(path_, tail_.pieces_last(tail_.size()));
    if (!st) {
      legacy_enabled_ = false;
      return std::move(st).context(cat("publish legacy history tail ", path_));
    }
    legacy_len_ = tail_.size();
  } else {
    if (present) {
      TRY(fs_->remove(path_).context(cat("remove disabled legacy history ", path_)));
      std::string dir = path_parent(path_).value_or(".");
      TRY(fs_->sync_dir(dir.empty() ? "." : dir));
    }
    legacy_len_ = 0;
  }
  legacy_position_ = position_;
  legacy_enabled_ = true;
  return ok();
}

Status History::append_to_bank() {
  const HistoryCommit& cur = current_->commit;
  std::string bank = history_sidecar_path(path_, "data", cur.data_slot);
  auto opened = TRY(open_optional_history_file(bank, kHistoryBankLabel, true));
  if (!opened) return Error(cat("history data bank disappeared: ", bank), ErrorKind::not_found);
  int fd = opened->get();
  const struct stat st = TRY(stat_fd(fd));
  auto len = static_cast<uint64_t>(st.st_size);
  if (cur.committed_len > kU64Max - kHistoryBankHeaderLen) return Error("history append offset overflow");
  uint64_t end = cur.committed_len + kHistoryBankHeaderLen;
  if (history_bytes_ > (kU64Max - kHistoryBankHeaderLen) / 2) return Error("history bank bound overflow");
  if (len < end) return Error("history data bank is shorter than its committed prefix", ErrorKind::protocol);
  if (len > 2 * history_bytes_ + kHistoryBankHeaderLen)
    return Error("history data bank exceeds its bounded physical size", ErrorKind::protocol);

  // Bytes after the committed prefix were written by a flush that never
  // committed them; no commit names them, so they may go.
  if (len > end) TRY(fs_->truncate(fd, bank, end).context("discard uncommitted history suffix"));
  // The pending bytes go straight from the ring, in its (at most two) pieces.
  const auto pieces = tail_.pieces_last(pending_len_);
  const uint64_t added = total_size(pieces);
  if (added != 0) {
    TRY(fs_->write_at(fd, bank, pieces, end).context("append history payload"));
    // Sync the bank before the commit names it: a commit must never point
    // at bytes that a crash can lose.
    TRY(fs_->sync_data(fd, bank).context("sync appended history payload"));
  }
  opened->reset();

  Sha256 hasher = extended(current_->hasher, pieces);
  if (added > kU64Max - cur.committed_len) return Error("history committed length overflow");
  HistoryCommit next = cur;
  next.commit_generation = TRY(next_commit_generation(&cur));
  next.capacity = history_bytes_;
  next.committed_len = cur.committed_len + added;
  return publish_generation(std::move(next), std::move(hasher));
}

Status History::publish_compaction() {
  HistoryCommit next;
  if (current_) {
    const HistoryCommit& cur = current_->commit;
    if (cur.bank_generation == kU64Max) return Error("history bank generation overflow");
    next.store_id = cur.store_id;
    next.bank_generation = cur.bank_generation + 1;
    next.data_slot = static_cast<uint8_t>(1 - cur.data_slot);
  } else {
    // A new store keeps the id it was first given: an attempt that failed
    // after its marker was published must not be retried as another store,
    // which that marker would refuse for good.
    if (!new_store_id_) new_store_id_ = Uuid::new_v4();
    next.store_id = *new_store_id_;
    next.bank_generation = 1;
    next.data_slot = 0;
  }
  next.commit_generation = TRY(next_commit_generation(current_ ? &current_->commit : nullptr));
  next.session_id = history_session_id(path_);
  next.capacity = history_bytes_;

  // The header, then the whole tail straight from the ring's pieces (the
  // tail may be 16 MiB: it is neither joined nor copied).
  HistoryBankHeader header{next.store_id, next.session_id, next.bank_generation, next.data_slot, history_bytes_};
  const std::string encoded = header.encode();
  const auto payload = tail_.pieces_last(tail_.size());
  const std::array<std::string_view, 3> contents{encoded, payload[0], payload[1]};
  std::string bank = history_sidecar_path(path_, "data", next.data_slot);
  TRY(validate_optional_history_node(bank, kHistoryBankLabel));
  // The new bank goes into the slot the current commit does not name, so the
  // current generation stays readable until the new commit replaces it.
  TRY(fs_->atomic_write_bytes(bank, contents).context(cat("publish history data bank ", bank)));

  next.committed_len = total_size(payload);
  return publish_generation(std::move(next), extended(Sha256(), payload));
}

Status History::publish_generation(HistoryCommit next, Sha256 hasher) {
  next.stream_end = position_;
  next.data_sha256 = hasher.hex();
  next = TRY(publish_commit(std::move(next)));
  TRY(publish_history_marker(*fs_, path_, next));
  adopt(std::move(next), std::move(hasher));
  return ok();
}

Result<HistoryCommit> History::publish_commit(HistoryCommit commit) {
  commit.metadata_sha256 = commit.expected_metadata_sha256();
  std::string path = history_sidecar_path(path_, "commit", static_cast<uint8_t>(commit.commit_generation % 2));
  TRY(validate_optional_history_node(path, kHistoryCommitLabel));
  if (commit.canonical_json().size() > kMaxHistoryMetadataBytes)
    return Error("history commit exceeds its bounded metadata size");
  TRY(fs_->atomic_write_json(path, commit.to_json()).context(cat("publish history commit ", path)));
  return commit;
}

void History::adopt(HistoryCommit commit, Sha256 hasher) {
  current_ = RecoveredHistory{std::move(commit), {}, std::move(hasher)};
  durable_position_ = position_;
  pending_len_ = 0;
  dirty_ = false;
}

Status publish_history_marker(HistoryFs& fs, const std::string& history_path, const HistoryCommit& commit) {
  std::optional<HistoryMarker> existing = TRY(read_history_marker(history_path));
  if (existing) {
    if (existing->store_id == commit.store_id && existing->session_id == commit.session_id) return ok();
    return Error("history marker does not match the committed history store", ErrorKind::protocol);
  }
  HistoryMarker marker;
  marker.store_id = commit.store_id;
  marker.session_id = commit.session_id;
  marker.metadata_sha256 = marker.expected_metadata_sha256();
  if (marker.canonical_json().size() > kMaxHistoryMetadataBytes)
    return Error("history marker exceeds its bounded metadata size");
  std::string path = history_marker_path(history_path);
  return fs.atomic_write_json(path, marker.to_json()).context(cat("publish history marker ", path));
}

}  // namespace vorsa
