#include "lib/history/history_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sha256.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

// The directory the store's files live in, and their base name.
struct StoreLocation {
  std::string dir;
  std::string name;
};

StoreLocation store_location(const std::string& history_path) {
  auto name = path_file_name(history_path);
  if (!name) return {history_path, "history.bin"};
  return {path_parent(history_path).value_or(""), std::string(*name)};
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_le(std::string_view in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[off + i]);
  return v;
}

constexpr char kBankMagic[8] = {'V', 'R', 'S', 'A', 'H', '2', 'D', '\0'};

bool is_lower_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The canonical compact text: declaration order, no white space. Text values
// read from a damaged file may hold invalid UTF-8; they are replaced rather
// than thrown on, and then simply fail the checksum comparison.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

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

Result<bool> validate_optional_history_node(const std::string& path, std::string_view label) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Error::last_os(cat("inspect ", label, " ", path));
  }
  if (S_ISREG(st.st_mode)) return true;
  return Error(cat(label, " ", path, " is not a regular file"), ErrorKind::untrusted);
}

Result<std::optional<UniqueFd>> open_optional_history_file(const std::string& path, std::string_view label,
                                                           bool writable) {
  auto fd = open_file(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().is_os(ENOENT)) return std::optional<UniqueFd>();
    return std::move(fd).error().context(cat("open ", label, " ", path));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Error::last_os(cat("inspect ", label, " ", path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return Error(cat(label, " ", path, " is not a trusted regular file"), ErrorKind::untrusted);
  return std::optional<UniqueFd>(std::move(fd).value());
}

Error history_bytes_too_large(uint64_t n) {
  return Error(cat("history_bytes ", n, " exceeds the maximum of ", kMaxHistoryBytes, " bytes (16 MiB)"),
               ErrorKind::invalid_input);
}

// ---- marker ----

std::string HistoryMarker::canonical_json() const {
  nlohmann::ordered_json j;
  j["format_version"] = format_version;
  j["store_id"] = store_id.to_string();
  j["session_id"] = session_id.to_string();
  j["metadata_sha256"] = metadata_sha256;
  return compact(j);
}

std::string HistoryMarker::expected_metadata_sha256() const {
  HistoryMarker blank = *this;
  blank.metadata_sha256.clear();
  return sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryMarker::to_json() const {
  return nlohmann::json{{"format_version", format_version},
                        {"store_id", store_id.to_string()},
                        {"session_id", session_id.to_string()},
                        {"metadata_sha256", metadata_sha256}};
}

Status HistoryMarker::validate(const std::string& history_path) const {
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

std::string HistoryCommit::canonical_json() const {
  nlohmann::ordered_json j;
  j["format_version"] = format_version;
  j["store_id"] = store_id.to_string();
  j["session_id"] = session_id.to_string();
  j["commit_generation"] = commit_generation;
  j["bank_generation"] = bank_generation;
  j["data_slot"] = data_slot;
  j["capacity"] = capacity;
  j["committed_len"] = committed_len;
  j["stream_end"] = stream_end;
  j["data_sha256"] = data_sha256;
  j["metadata_sha256"] = metadata_sha256;
  return compact(j);
}

std::string HistoryCommit::expected_metadata_sha256() const {
  HistoryCommit blank = *this;
  blank.metadata_sha256.clear();
  return sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryCommit::to_json() const {
  return nlohmann::json{{"format_version", format_version},
                        {"store_id", store_id.to_string()},
                        {"session_id", session_id.to_string()},
                        {"commit_generation", commit_generation},
                        {"bank_generation", bank_generation},
                        {"data_slot", data_slot},
                        {"capacity", capacity},
                        {"committed_len", committed_len},
                        {"stream_end", stream_end},
                        {"data_sha256", data_sha256},
                        {"metadata_sha256", metadata_sha256}};
}

Status HistoryCommit::validate(uint8_t slot, const std::string& history_path) const {
  auto fail = [](std::string m) { return Error(std::move(m), ErrorKind::protocol); };
  if (format_version != kHistoryFormatVersion) return fail(cat("unsupported history format ", format_version));
  if (data_slot > 1) return fail(cat("history commit names invalid data slot ", static_cast<unsigned>(data_slot)));
  if (commit_generation % 2 != slot) return fail("history commit is stored in the wrong metadata slot");
  if (session_id != history_session_id(history_path)) return fail("history commit belongs to a different session");
  if (commit_generation == 0 || bank_generation == 0) return fail("history generation counters must be positive");
  if (capacity > kMaxHistoryBytes) return history_bytes_too_large(capacity);
  if (committed_len > 2 * capacity) return fail("history committed length exceeds its bounded bank size");
  if (committed_len > stream_end) return fail("history committed length exceeds its logical stream position");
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
  Sha256 h;
  h.update(out);
  auto d = h.digest();
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

Result<HistoryBankHeader> HistoryBankHeader::decode(std::string_view b) {
  auto fail = [](std::string m) { return Error(std::move(m), ErrorKind::protocol); };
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
  out.data_slot = static_cast<uint8_t>(b[56]);
  out.capacity = get_le(b, 64, 8);
  return out;
}

}  // namespace vorsa

// ---- decoding marker and commit files ----

namespace vorsa {

namespace {

using Field = json::StructReader::Field;
constexpr auto kRequired = json::StructReader::Presence::required;

constexpr Field kMarkerFields[] = {
    {"format_version", kRequired}, {"store_id", kRequired}, {"session_id", kRequired},
    {"metadata_sha256", kRequired}};

constexpr Field kCommitFields[] = {
    {"format_version", kRequired}, {"store_id", kRequired},    {"session_id", kRequired},
    {"commit_generation", kRequired}, {"bank_generation", kRequired}, {"data_slot", kRequired},
    {"capacity", kRequired},       {"committed_len", kRequired}, {"stream_end", kRequired},
    {"data_sha256", kRequired},    {"metadata_sha256", kRequired}};

Result<Uuid> read_uuid(const json::Value& v) {
  std::string text = TRY(json::as_string(v));
  auto id = Uuid::parse(text);
  if (!id) return json::error_at(v.pos, id.error().to_string());
  return *id;
}

Result<uint8_t> read_u8(const json::Value& v) {
  uint64_t n = TRY(json::as_u64(v));
  if (n > 255) return json::error_at(v.pos, cat("invalid value: integer `", n, "`, expected u8"));
  return static_cast<uint8_t>(n);
}

}  // namespace

Result<HistoryMarker> HistoryMarker::parse(std::string_view text) {
  json::Value doc = TRY(json::parse(text));
  HistoryMarker m;
  json::StructReader reader("struct HistoryMarker", kMarkerFields, json::StructReader::Unknown::refuse);
  TRY(reader.read(doc, [&](size_t index, const json::Value& v) -> Status {
    switch (index) {
      case 0: m.format_version = TRY(json::as_u32(v)); break;
      case 1: m.store_id = TRY(read_uuid(v)); break;
      case 2: m.session_id = TRY(read_uuid(v)); break;
      default: m.metadata_sha256 = TRY(json::as_string(v)); break;
    }
    return ok();
  }));
  return m;
}

Result<HistoryCommit> HistoryCommit::parse(std::string_view text) {
  json::Value doc = TRY(json::parse(text));
  HistoryCommit c;
  json::StructReader reader("struct HistoryCommit", kCommitFields, json::StructReader::Unknown::refuse);
  TRY(reader.read(doc, [&](size_t index, const json::Value& v) -> Status {
    switch (index) {
      case 0: c.format_version = TRY(json::as_u32(v)); break;
      case 1: c.store_id = TRY(read_uuid(v)); break;
      case 2: c.session_id = TRY(read_uuid(v)); break;
      case 3: c.commit_generation = TRY(json::as_u64(v)); break;
      case 4: c.bank_generation = TRY(json::as_u64(v)); break;
      case 5: c.data_slot = TRY(read_u8(v)); break;
      case 6: c.capacity = TRY(json::as_u64(v)); break;
      case 7: c.committed_len = TRY(json::as_u64(v)); break;
      case 8: c.stream_end = TRY(json::as_u64(v)); break;
      case 9: c.data_sha256 = TRY(json::as_string(v)); break;
      default: c.metadata_sha256 = TRY(json::as_string(v)); break;
    }
    return ok();
  }));
  return c;
}

}  // namespace vorsa
