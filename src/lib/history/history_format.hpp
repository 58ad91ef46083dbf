// On-disk formats of the history store.
//
// A session's output is kept twice in the session's state directory, beside
// the history path P (`<state>/sessions/<id>/history.bin`); every name below
// is P's base name ("history.bin" when P has none) plus a suffix:
//
//   P                      legacy log: raw output bytes, no header; a
//                          contiguous stretch of the stream ending at the
//                          writer's legacy position; at most 2 x history_bytes.
//   P.v2.marker            HistoryMarker JSON: names the store.
//   P.v2.commit.0 / .1     HistoryCommit JSON: one committed generation each;
//                          generation g lives in slot g mod 2.
//   P.v2.data.0 / .1       data banks: a 104-byte header, then payload; at
//                          most 2 x capacity + 104 bytes.
//
// Marker and commit files are written pretty-printed with sorted keys and one
// final newline (the atomic JSON write); readers refuse files above 4096
// bytes. Their `metadata_sha256` is the SHA-256 (lower-case hex) of the
// canonical compact form: one JSON object, no white space, keys in the
// declaration order of the structs below, `metadata_sha256` set to "".
//
// HistoryMarker: format_version (2), store_id, session_id, metadata_sha256.
// HistoryCommit: format_version (2), store_id, session_id, commit_generation,
//   bank_generation, data_slot, capacity, committed_len, stream_end,
//   data_sha256 (SHA-256 of the first committed_len payload bytes),
//   metadata_sha256. UUIDs are hyphenated lower-case text.
//
// Bank header (integers little-endian):
//   0   8  magic "VRSAH2D\0"
//   8   4  format version 2
//   12  4  header length 104
//   16  16 store_id bytes
//   32  16 session_id bytes
//   48  8  bank_generation
//   56  1  data_slot
//   57  7  reserved, zero
//   64  8  capacity (the history_bytes the bank was written for)
//   72  32 raw SHA-256 of bytes 0..71
//
// What makes it crash-safe: whole files (banks written by a compaction,
// commits, the marker, a rewritten legacy log) are published by
// write-temporary, sync, rename, directory sync. A bank is changed in place
// only beyond its committed prefix, and those bytes are synced before a commit
// names them. A compaction writes the bank and the commit slot the newest
// commit does not use, so the newest commit and its bank prefix stay intact
// until a newer complete generation is published.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

inline constexpr uint64_t kMaxHistoryBytes = 16777216;
inline constexpr uint64_t kMaxHistoryMetadataBytes = 4096;
inline constexpr uint64_t kHistoryBankHeaderLen = 104;
inline constexpr uint64_t kMaxHistoryBankFileBytes = 2 * kMaxHistoryBytes + kHistoryBankHeaderLen;
inline constexpr uint32_t kHistoryFormatVersion = 2;

inline constexpr char kLegacyHistoryLabel[] = "legacy history";
inline constexpr char kHistoryMarkerLabel[] = "history marker";
inline constexpr char kHistoryCommitLabel[] = "history commit";
inline constexpr char kHistoryBankLabel[] = "history data bank";

// The session id named by P's directory, or the nil UUID when that name is
// not UTF-8 UUID text.
Uuid history_session_id(const std::string& history_path);

// P's directory + base name + ".v2." + kind + "." + slot.
std::string history_sidecar_path(const std::string& history_path, std::string_view kind, uint8_t slot);
std::string history_marker_path(const std::string& history_path);

// A regular file's status, none when absent, or an error (anything else
// there); never follows a symbolic link.
Result<std::optional<struct stat>> inspect_history_node(const std::string& path, std::string_view label);
// The same as present (true) or absent (false).
Result<bool> validate_optional_history_node(const std::string& path, std::string_view label);
// Opens without following a symbolic link or creating the file; refuses
// anything but a regular file owned by the effective uid.
Result<std::optional<UniqueFd>> open_optional_history_file(const std::string& path, std::string_view label,
                                                           bool writable);

// "history_bytes {n} exceeds the maximum of {max} bytes (16 MiB)".
Error history_bytes_too_large(uint64_t n);

struct HistoryMarker {
  uint32_t format_version = kHistoryFormatVersion;
  Uuid store_id;
  Uuid session_id;
  std::string metadata_sha256;

  // Canonical compact form (declaration order, no white space).
  std::string canonical_json() const;
  std::string expected_metadata_sha256() const;
  // The value the atomic JSON write stores (it sorts the keys).
  nlohmann::json to_json() const;
  Status validate(const std::string& history_path) const;
  // Decodes the JSON text of a marker file (object or positional array).
  static Result<HistoryMarker> parse(std::string_view text);
};

struct HistoryCommit {
  uint32_t format_version = kHistoryFormatVersion;
  Uuid store_id;
  Uuid session_id;
  uint64_t commit_generation = 0;
  uint64_t bank_generation = 0;
  uint8_t data_slot = 0;
  uint64_t capacity = 0;
  uint64_t committed_len = 0;
  uint64_t stream_end = 0;
  std::string data_sha256;
  std::string metadata_sha256;

  std::string canonical_json() const;
  std::string expected_metadata_sha256() const;
  nlohmann::json to_json() const;
  // `slot` is the commit slot the file was read from.
  Status validate(uint8_t slot, const std::string& history_path) const;
  static Result<HistoryCommit> parse(std::string_view text);

  bool operator==(const HistoryCommit&) const = default;
};

struct HistoryBankHeader {
  Uuid store_id;
  Uuid session_id;
  uint64_t bank_generation = 0;
  uint8_t data_slot = 0;
  uint64_t capacity = 0;

  std::string encode() const;
  static Result<HistoryBankHeader> decode(std::string_view bytes);
};

}  // namespace vorsa
