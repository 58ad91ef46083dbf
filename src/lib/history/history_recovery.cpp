/*
 * Recovers saved session history from disk, either from a two-slot committed store or from a plain
 * legacy log. Recovery first checks the file nodes, then reads the marker, then takes each commit
 * slot through parsing, validation and a full checksum of the data bank it names. Failures within
 * a slot are collected, so one bad slot does not stop the other from being used, and the highest
 * surviving generation wins. The legacy log is read only when recovery reports that there is no
 * store, not when it fails.
 */
#include "lib/history/history_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// Reads a marker or commit file of at most kMaxHistoryMetadataBytes bytes:
// the status first, then at most one byte more than the cap, so a file that
// grows between the two still cannot make us read without bound.
Result<std::string> read_metadata_file(int fd, std::string_view label, const std::string& path) {
  const struct stat st = TRY(stat_fd(fd));
  if (static_cast<uint64_t>(st.st_size) > kMaxHistoryMetadataBytes)
    return Error(cat(label, " ", path, " exceeds the ", kMaxHistoryMetadataBytes, "-byte cap"),
                 ErrorKind::invalid_input);
  std::string text(kMaxHistoryMetadataBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = read_some(fd, text.data() + got, text.size() - got);
    if (!n) return std::move(n).error().context(cat("read ", label, " ", path));
    if (*n == 0) break;
    got += *n;
  }
  // The extra byte in the buffer decides this: a file of exactly the cap ends with a zero-length
  // read and passes, while one that has grown past it fills the buffer and is refused.
  if (got > kMaxHistoryMetadataBytes) return Error(cat(label, " ", path, " exceeds its cap"), ErrorKind::invalid_input);
  text.resize(got);
  return text;
}

Error protocol_error(std::string m) { return Error(std::move(m), ErrorKind::protocol); }

// Checks a commit's bank and returns the verified generation.
Result<RecoveredHistory> verify_bank(const std::string& history_path, const HistoryCommit& commit, uint64_t limit) {
  std::string path = history_sidecar_path(history_path, "data", commit.data_slot);
  auto opened = TRY(open_optional_history_file(path, kHistoryBankLabel, false));
  if (!opened) return Error(cat("history data bank is missing: ", path), ErrorKind::not_found);
  int fd = opened->get();
  const struct stat st = TRY(stat_fd(fd));
  auto len = static_cast<uint64_t>(st.st_size);
  // A bank may hold more than the commit covers; bytes past committed_len are neither hashed nor
  // returned. A bank that holds less can never satisfy the checksum, so it is refused before the
  // payload is read.
  if (len < commit.committed_len + kHistoryBankHeaderLen)
    return protocol_error("history data bank is shorter than its committed prefix");
  if (len > 2 * commit.capacity + kHistoryBankHeaderLen)
    return protocol_error("history data bank exceeds its bounded physical size");

  std::string header(kHistoryBankHeaderLen, '\0');
  // This read leaves the descriptor at the first payload byte, where the loop below starts. There
  // is no seek in between, so a further read here would shift the hashed range.
  TRY(read_exact(fd, header.data(), header.size()).context("read history bank header"));
  auto decoded = TRY(HistoryBankHeader::decode(header));
  // The header must name the same store, session, generation, slot and capacity as the commit,
  // otherwise the commit would be paired with a bank written for another generation.
  if (decoded.store_id != commit.store_id || decoded.session_id != commit.session_id ||
      decoded.bank_generation != commit.bank_generation || decoded.data_slot != commit.data_slot ||
      decoded.capacity != commit.capacity)
    return protocol_error("history data bank does not match its commit metadata");

  RecoveredHistory out{commit, {}, Sha256()};
  // Only the last keep bytes are returned, though every committed byte is hashed. With capacity
  // 100, limit 30 and 250 committed bytes, keep is 30 and keep_from is 220.
  uint64_t keep = std::min({commit.capacity, limit, commit.committed_len});
  uint64_t keep_from = commit.committed_len - keep;
  out.tail.reserve(keep);
  std::vector<char> buf(std::min<uint64_t>(commit.committed_len, 1 << 20) + 1);
  uint64_t done = 0;
  while (done < commit.committed_len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(commit.committed_len - done, buf.size()));
    size_t n = TRY(read_some(fd, buf.data(), want).context("read committed history payload"));
    if (n == 0) return protocol_error("history data bank ended inside its committed prefix");
    std::string_view chunk(buf.data(), n);
    out.hasher.update(chunk);
    if (done + n > keep_from) {
      // Skips the part of a chunk that lies before the tail. With keep_from 220 and reads of 200
      // and 50 bytes, the first chunk adds nothing and the second skips 20 and adds 30.
      uint64_t skip = done >= keep_from ? 0 : keep_from - done;
      out.tail.append(chunk.substr(skip));
    }
    done += n;
  }
  // The tail is already built but leaves this function only if the whole payload matches. The
  // comparison is textual, so the commit must hold lower-case hex digits.
  if (out.hasher.hex() != commit.data_sha256) return protocol_error("history data checksum mismatch");
  return out;
}

// One commit slot: the verified generation, or the reason it yields none.
Result<RecoveredHistory> recover_slot(const std::string& history_path, uint8_t slot, int fd, const std::string& path,
                                      const std::optional<HistoryMarker>& marker, uint64_t limit) {
  std::string text = TRY(read_metadata_file(fd, kHistoryCommitLabel, path));
  HistoryCommit commit = TRY(HistoryCommit::parse(text).context(cat("parse history commit ", path)));
  TRY(commit.validate(slot, history_path).context(cat("validate history commit ", path)));
  // Without a marker this check is skipped, and recover_v2_history compares the candidates' stores
  // with each other instead.
  if (marker && (commit.store_id != marker->store_id || commit.session_id != marker->session_id))
    return protocol_error("history commit does not match the history marker");
  return verify_bank(history_path, commit, limit);
}

}  // namespace

Result<std::optional<HistoryMarker>> read_history_marker(const std::string& history_path) {
  std::string path = history_marker_path(history_path);
  auto opened = TRY(open_optional_history_file(path, kHistoryMarkerLabel, false));
  // Only a missing file gives an empty result; a marker that is present but cannot be read, parsed
  // or validated is an error.
  if (!opened) return std::optional<HistoryMarker>();
  std::string text = TRY(read_metadata_file(opened->get(), kHistoryMarkerLabel, path));
  HistoryMarker marker = TRY(HistoryMarker::parse(text).context(cat("parse history marker ", path)));
  TRY(marker.validate(history_path).context(cat("validate history marker ", path)));
  return std::optional<HistoryMarker>(std::move(marker));
}

Result<V2Recovery> recover_v2_history(const std::string& history_path, uint64_t limit) {
  // Node checks first: a link or other non-regular node at any history path,
  // or an oversized bank, makes the whole history unreadable.
  TRY(validate_optional_history_node(history_path, kLegacyHistoryLabel));
  TRY(validate_optional_history_node(history_marker_path(history_path), kHistoryMarkerLabel));
  for (uint8_t slot = 0; slot < 2; ++slot) {
    std::string bank = history_sidecar_path(history_path, "data", slot);
    const auto st = TRY(inspect_history_node(bank, kHistoryBankLabel));
    // A missing bank is no error at this point. If a commit refers to it, verify_bank reports it
    // as that slot's failure.
    if (!st) continue;
    if (static_cast<uint64_t>(st->st_size) > kMaxHistoryBankFileBytes)
      return Error(cat("history data bank ", bank, " exceeds the ", kMaxHistoryBankFileBytes, "-byte hard cap"),
                   ErrorKind::invalid_input);
  }
  for (uint8_t slot = 0; slot < 2; ++slot)
    TRY(validate_optional_history_node(history_sidecar_path(history_path, "commit", slot), kHistoryCommitLabel));

  // Read before the slots because each commit is matched against it. A damaged marker ends
  // recovery here, even if both commits are intact.
  std::optional<HistoryMarker> marker = TRY(read_history_marker(history_path));

  std::vector<RecoveredHistory> candidates;
  std::vector<Error> reasons;
  bool commit_seen = false;
  for (uint8_t slot = 0; slot < 2; ++slot) {
    std::string path = history_sidecar_path(history_path, "commit", slot);
    // Deliberately not wrapped in TRY: a failed open must count against this slot alone. Only a
    // file that does not exist is passed over without a trace.
    auto opened = open_optional_history_file(path, kHistoryCommitLabel, false);
    if (opened && !opened->has_value()) continue;
    commit_seen = true;
    Result<RecoveredHistory> got =
        opened ? recover_slot(history_path, slot, (*opened)->get(), path, marker, limit) : std::move(opened).error();
    if (got)
      candidates.push_back(std::move(got).value());
    else
      reasons.push_back(std::move(got).error().context(cat("commit slot ", static_cast<unsigned>(slot))));
  }

  if (candidates.empty()) {
    // Tells a lost store from one that never existed. Any marker or commit file makes this an
    // error, which keeps read_persisted_history_tail from quietly serving the legacy log in place
    // of damaged history.
    if (marker || commit_seen) {
      return Error(cat("no valid committed history generation remains: ", Error::composite_text(reasons)),
                   ErrorKind::protocol);
    }
    return V2Recovery{};
  }
  if (!marker) {
    for (const auto& c : candidates)
      if (c.commit.store_id != candidates.front().commit.store_id)
        return protocol_error("valid history commits belong to different stores");
  }
  // Ascending order puts the newest generation at the back: generations 8 in slot 0 and 7 in slot
  // 1 become 7, 8.
  std::stable_sort(candidates.begin(), candidates.end(), [](const RecoveredHistory& a, const RecoveredHistory& b) {
    return a.commit.commit_generation < b.commit.commit_generation;
  });
  size_t n = candidates.size();
  // Two different commits with one generation number leave no way to tell which is newer, so
  // neither is chosen. Equal commits pass.
  if (n >= 2 && candidates[n - 1].commit.commit_generation == candidates[n - 2].commit.commit_generation &&
      !(candidates[n - 1].commit == candidates[n - 2].commit))
    return protocol_error("conflicting history commits have the same generation");
  return V2Recovery{std::move(candidates.back()), marker.has_value()};
}

Result<LegacyTail> read_legacy_history_tail(const std::string& history_path, uint64_t limit) {
  auto opened = TRY(open_optional_history_file(history_path, kLegacyHistoryLabel, false));
  if (!opened) return LegacyTail{};
  int fd = opened->get();
  const struct stat st = TRY(stat_fd(fd));
  auto len = static_cast<uint64_t>(st.st_size);
  uint64_t n = std::min(len, limit);
  // Starts at the last n bytes: a log of 1000 bytes with limit 300 is read from offset 700. A log
  // shorter than the limit is read from offset 0.
  if (::lseek(fd, static_cast<off_t>(len - n), SEEK_SET) < 0)
    return Error::last_os(cat("seek legacy history ", history_path));
  LegacyTail out{std::string(n, '\0'), len, true};
  size_t got = 0;
  while (got < n) {
    auto r = read_some(fd, out.tail.data() + got, n - got);
    if (!r) return std::move(r).error().context(cat("read legacy history tail ", history_path));
    // The log can shrink after its status was taken. The tail is then cut to what was read, while
    // length keeps the earlier size.
    if (*r == 0) break;
    got += *r;
  }
  out.tail.resize(got);
  return out;
}

Result<std::string> read_persisted_history_tail(const std::string& history_path, std::optional<uint64_t> count) {
  // No count means the full cap. A count of 500 gives 500, and 20000000 gives 16777216.
  uint64_t limit = count && *count < kMaxPersistedTailBytes ? *count : kMaxPersistedTailBytes;
  V2Recovery recovered = TRY(recover_v2_history(history_path, limit));
  // A recovered store wins even when its tail is empty, for instance with a count of 0.
  if (recovered.history) return std::move(recovered.history->tail);
  LegacyTail legacy = TRY(read_legacy_history_tail(history_path, limit));
  return std::move(legacy.tail);
}

}  // namespace vorsa
