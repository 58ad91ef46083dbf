/*
 * Builds the names of a history store's files, opens and inspects those files, and converts
 * marker, commit and bank header records to and from their stored form. One field table per JSON
 * record drives decoding, the stored value and the canonical text that is hashed, so these cannot
 * drift apart. Parsing a marker or commit checks shape only; validate must follow, since it ties
 * the values to the history path and recomputes the checksum. The bank header checks its own
 * checksum while decoding. To write a record, fill every other field first and set metadata_sha256
 * last from expected_metadata_sha256.
 */
#include "lib/history/history_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sha256.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// The directory the store's files live in, and their base name.
struct StoreLocation {
  std::string dir;
  std::string name;
};

// Without a base name the whole path is taken as the directory, so the store's files land inside
// it. A path without a parent gives an empty directory.
StoreLocation store_location(const std::string& history_path) {
  auto name = path_file_name(history_path);
  if (!name) return {history_path, "history.bin"};
  return {path_parent(history_path).value_or(""), std::string(*name)};
}

// Shifting makes the result independent of the host's byte order: 258 in 2 bytes appends 02 01.
// Bits above the given width are dropped.
void put_le(std::string& out, uint64_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Walks from the highest byte down, so 02 01 gives 1, then 1 * 256 + 2 = 258. The caller must make
// sure that off + bytes lies within the input. The unsigned char cast stops a byte such as 0x80
// from being sign-extended over the higher bits.
uint64_t get_le(std::string_view in, size_t off, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(in[off + i]);
  return v;
}

// ---- the marker and commit files' fields ----

// A refused UUID is reported as the parser's error alone.
constexpr json::UuidWording kUuidWording{"a string", ""};
using UuidCodec = json::UuidCodec<kUuidWording>;

// A data slot: read as a u64, then refused above 255.
struct SlotCodec {
  // Slots 2 to 255 decode here and are refused later by HistoryCommit::validate.
  static Result<uint8_t> read(const json::Value& v) {
    uint64_t n = TRY(json::as_u64(v));
    if (n > 255) return json::error_at(v.pos, cat("invalid value: integer `", n, "`, expected u8"));
    return static_cast<uint8_t>(n);
  }
  static void write(nlohmann::ordered_json& slot, uint8_t n) { slot = n; }
};

using json::field;
using M = HistoryMarker;
using C = HistoryCommit;

// The order of the rows is the key order of the hashed text. Moving, renaming or adding a row
// changes the checksum of every record, so existing files would no longer validate.
constexpr json::Field<HistoryMarker> kMarkerFields[] = {
    field<&M::format_version>("format_version"),
    field<&M::store_id, UuidCodec>("store_id"),
    field<&M::session_id, UuidCodec>("session_id"),
    field<&M::metadata_sha256>("metadata_sha256"),
};
constexpr json::Record kMarker("struct HistoryMarker", kMarkerFields, json::Unknown::refuse);

constexpr json::Field<HistoryCommit> kCommitFields[] = {
    field<&C::format_version>("format_version"),
    field<&C::store_id, UuidCodec>("store_id"),
    field<&C::session_id, UuidCodec>("session_id"),
    field<&C::commit_generation>("commit_generation"),
    field<&C::bank_generation>("bank_generation"),
    field<&C::data_slot, SlotCodec>("data_slot"),
    field<&C::capacity>("capacity"),
    field<&C::committed_len>("committed_len"),
    field<&C::stream_end>("stream_end"),
    field<&C::data_sha256>("data_sha256"),
    field<&C::metadata_sha256>("metadata_sha256"),
};
constexpr json::Record kCommit("struct HistoryCommit", kCommitFields, json::Unknown::refuse);

// The final NUL is part of the magic, so it is copied and compared by size, not as a C string.
constexpr char kBankMagic[8] = {'V', 'R', 'S', 'A', 'H', '2', 'D', '\0'};

bool is_lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!is_ascii_lower_hex(c)) return false;
  return true;
}

}  // namespace

// Every failure gives the nil UUID instead of an error. The validate methods compare against this
// same result, so under a directory whose name is no UUID they accept a nil session id and no
// other.
Uuid history_session_id(const std::string& history_path) {
  auto parent = path_parent(history_path);
  if (!parent) return Uuid();
  auto name = path_file_name(*parent);
  if (!name || !is_valid_utf8(*name)) return Uuid();
  auto id = Uuid::parse(*name);
  return id ? *id : Uuid();
}

std::string history_sidecar_path(const std::string& history_path, std::string_view kind, uint8_t slot) {
  StoreLocation loc = store_location(history_path);
  return path_join(loc.dir, cat(loc.name, ".v2.", kind, ".", static_cast<unsigned>(slot)));
}

std::string history_marker_path(const std::string& history_path) {
  StoreLocation loc = store_location(history_path);
  return path_join(loc.dir, loc.name + ".v2.marker");
}

Result<std::optional<struct stat>> inspect_history_node(const std::string& path, std::string_view label) {
  const auto st = TRY(lstat_entry(path).context(cat("inspect ", label, " ", path)));
  // An absent entry is returned as an empty optional, which lets callers tell "nothing there" from
  // "something of the wrong kind". A symbolic link is examined itself and so counts as the wrong
  // kind.
  if (!st || S_ISREG(st->st_mode)) return st;
  return Error(cat(label, " ", path, " is not a regular file"), ErrorKind::untrusted);
}

Result<bool> validate_optional_history_node(const std::string& path, std::string_view label) {
  return TRY(inspect_history_node(path, label)).has_value();
}

Result<std::optional<UniqueFd>> open_optional_history_file(const std::string& path, std::string_view label,
                                                           bool writable) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the file type
  // check below then refuses it.
  auto fd = open_file(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // Only ENOENT means absent. A permission or I/O failure stays an error, so an unreadable store
    // is not mistaken for a missing one.
    if (fd.error().is_os(ENOENT)) return std::optional<UniqueFd>();
    return std::move(fd).error().context(cat("open ", label, " ", path));
  }
  // The status is taken from the descriptor, not the path, so it describes the very file that was
  // opened even if the name is replaced meanwhile.
  const struct stat st = TRY(stat_fd(fd->get()).context(cat("inspect ", label, " ", path)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Error(cat(label, " ", path, " is not a trusted regular file"), ErrorKind::untrusted);
  return std::optional<UniqueFd>(std::move(fd).value());
}

Error history_bytes_too_large(uint64_t n) {
  return Error(cat("history_bytes ", n, " exceeds the maximum of ", kMaxHistoryBytes, " bytes (16 MiB)"),
               ErrorKind::invalid_input);
}

// ---- marker ----

// The canonical compact text: declaration order, no white space. Text values
// read from a damaged file may hold invalid UTF-8; they are replaced rather
// than thrown on, and then simply fail the checksum comparison.
std::string HistoryMarker::canonical_json() const { return json::to_compact(kMarker.write(*this)); }

// The checksum cannot cover itself, so it is computed over a copy with that field empty. The
// result is the same whether or not the field is already filled.
std::string HistoryMarker::expected_metadata_sha256() const {
  HistoryMarker blank = *this;
  blank.metadata_sha256.clear();
  return sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryMarker::to_json() const { return kMarker.write<nlohmann::json>(*this); }

Result<HistoryMarker> HistoryMarker::parse(std::string_view text) { return kMarker.decode(TRY(json::parse(text))); }

Status HistoryMarker::validate(const std::string& history_path) const {
  // The version is checked first, so a marker of another format is reported as such and not as a
  // checksum mismatch.
  if (format_version != kHistoryFormatVersion)
    return Error(cat("unsupported history marker format ", format_version), ErrorKind::protocol);
  if (store_id.is_nil()) return Error("history marker has a nil store id", ErrorKind::protocol);
  if (session_id != history_session_id(history_path))
    return Error("history marker belongs to a different session", ErrorKind::protocol);
  if (expected_metadata_sha256() != metadata_sha256)
    return Error("history marker metadata checksum mismatch", ErrorKind::protocol);
  return ok();
}

// ---- commit ----

std::string HistoryCommit::canonical_json() const { return json::to_compact(kCommit.write(*this)); }

std::string HistoryCommit::expected_metadata_sha256() const {
  HistoryCommit blank = *this;
  blank.metadata_sha256.clear();
  return sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryCommit::to_json() const { return kCommit.write<nlohmann::json>(*this); }

Result<HistoryCommit> HistoryCommit::parse(std::string_view text) { return kCommit.decode(TRY(json::parse(text))); }

Status HistoryCommit::validate(uint8_t slot, const std::string& history_path) const {
  auto fail = [](std::string m) { return Error(std::move(m), ErrorKind::protocol); };
  if (format_version != kHistoryFormatVersion) return fail(cat("unsupported history format ", format_version));
  if (data_slot > 1) return fail(cat("history commit names invalid data slot ", static_cast<unsigned>(data_slot)));
  // The parity rule puts generation 7 in slot 1 and generation 8 in slot 0. This is the slot of
  // the commit file; data_slot names the bank and may differ from it.
  if (commit_generation % 2 != slot) return fail("history commit is stored in the wrong metadata slot");
  if (session_id != history_session_id(history_path)) return fail("history commit belongs to a different session");
  // Generation 0 would pass the parity check for slot 0, so it needs its own refusal.
  if (commit_generation == 0 || bank_generation == 0) return fail("history generation counters must be positive");
  // Must come before the next check: with capacity bounded, 2 * capacity cannot overflow. A
  // capacity of 100 then allows up to 200 committed bytes.
  if (capacity > kMaxHistoryBytes) return history_bytes_too_large(capacity);
  if (committed_len > 2 * capacity) return fail("history committed length exceeds its bounded bank size");
  // Keeps stream_end - committed_len, the stream position of the first committed byte, from
  // wrapping below zero.
  if (committed_len > stream_end) return fail("history committed length exceeds its logical stream position");
  // Only the form of the digest is checked; the bank's payload is not read here.
  if (!is_lower_hex_digest(data_sha256)) return fail("history commit has an invalid data checksum");
  if (expected_metadata_sha256() != metadata_sha256) return fail("history commit metadata checksum mismatch");
  return ok();
}

// ---- bank header ----

std::string HistoryBankHeader::encode() const {
  std::string out(kBankMagic, sizeof kBankMagic);
  put_le(out, kHistoryFormatVersion, 4);
  put_le(out, kHistoryBankHeaderLen, 4);
  out.append(reinterpret_cast<const char*>(store_id.bytes().data()), 16);
  out.append(reinterpret_cast<const char*>(session_id.bytes().data()), 16);
  put_le(out, bank_generation, 8);
  out.push_back(static_cast<char>(data_slot));
  out.append(7, '\0');
  put_le(out, capacity, 8);
  // Hashes the 72 bytes written so far (8 + 4 + 4 + 16 + 16 + 8 + 1 + 7 + 8). The digest goes in
  // afterwards and brings the header to 104 bytes, so a new field must be appended before this
  // point and the offsets in decode changed with it.
  Sha256 h;
  h.update(out);
  auto d = h.digest();
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

Result<HistoryBankHeader> HistoryBankHeader::decode(std::string_view b) {
  auto fail = [](std::string m) { return Error(std::move(m), ErrorKind::protocol); };
  // All fixed offsets below rely on this exact length.
  if (b.size() != kHistoryBankHeaderLen) return fail("history bank header has the wrong length");
  if (std::memcmp(b.data(), kBankMagic, sizeof kBankMagic) != 0) return fail("history bank magic mismatch");
  uint64_t version = get_le(b, 8, 4);
  if (version != kHistoryFormatVersion) return fail(cat("unsupported history bank format ", version));
  if (get_le(b, 12, 4) != kHistoryBankHeaderLen) return fail("history bank header length is invalid");
  Sha256 h;
  h.update(b.substr(0, 72));
  auto d = h.digest();
  if (std::memcmp(b.data() + 72, d.data(), d.size()) != 0) return fail("history bank header checksum mismatch");
  HistoryBankHeader out;
  // Any 16 bytes are a UUID, so these copies cannot be refused.
  Uuid::Bytes id;
  std::memcpy(id.data(), b.data() + 16, 16);
  out.store_id = Uuid(id);
  std::memcpy(id.data(), b.data() + 32, 16);
  out.session_id = Uuid(id);
  for (size_t i = 57; i < 64; ++i)
    if (b[i] != 0) return fail("history bank reserved header bytes are nonzero");
  out.bank_generation = get_le(b, 48, 8);
  // Slot, generation and capacity are returned as stored, without range checks; the caller has to
  // compare them with the commit that names the bank.
  out.data_slot = static_cast<uint8_t>(b[56]);
  out.capacity = get_le(b, 64, 8);
  return out;
}

}  // namespace vorsa
