#include "lib/history/history_format.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/history/sha256.hpp"

namespace vorsa {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Splits P into its directory and final component, ignoring trailing "/".
// The final component is empty when P has none (the root, "..", "").
struct SplitPath {
  std::string dir;
  std::string name;
};

SplitPath split_path(std::string path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
    if (name == "." && !dir.empty() && dir != "/") {
      path = dir;  // "a/." names "a"
      continue;
    }
    if (name == "." || name == "..") return {path, ""};
    return {dir, name};
  }
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The directory the store's files live in, and their base name.
SplitPath store_location(const std::string& history_path) {
  SplitPath sp = split_path(history_path);
  if (sp.name.empty()) return {history_path, "history.bin"};
  return sp;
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

std::string uuid_text(const HistoryUuid& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xf]);
  }
  return out;
}

std::optional<HistoryUuid> parse_uuid_text(std::string_view t) {
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string digits;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_pos != (t[i] == '-')) return std::nullopt;
      if (!hyphen_pos) digits.push_back(t[i]);
    }
  } else if (t.size() == 32) {
    digits = std::string(t);
  } else {
    return std::nullopt;
  }
  HistoryUuid id{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

HistoryUuid random_uuid_v4() {
  HistoryUuid id{};
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source at all: nothing sensible to do
    }
    got += static_cast<size_t>(n);
  }
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

bool is_nil(const HistoryUuid& id) {
  for (uint8_t b : id)
    if (b != 0) return false;
  return true;
}

HistoryUuid history_session_id(const std::string& history_path) {
  SplitPath p = split_path(history_path);
  if (p.name.empty() || p.dir.empty()) return {};
  SplitPath parent = split_path(p.dir);
  if (parent.name.empty() || !valid_utf8(parent.name)) return {};
  return parse_uuid_text(parent.name).value_or(HistoryUuid{});
}

std::string history_sidecar_path(const std::string& history_path, std::string_view kind, uint8_t slot) {
  SplitPath loc = store_location(history_path);
  return join(loc.dir, cat(loc.name, ".v2.", kind, ".", static_cast<unsigned>(slot)));
}

std::string history_marker_path(const std::string& history_path) {
  SplitPath loc = store_location(history_path);
  return join(loc.dir, loc.name + ".v2.marker");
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
  j["store_id"] = uuid_text(store_id);
  j["session_id"] = uuid_text(session_id);
  j["metadata_sha256"] = metadata_sha256;
  return compact(j);
}

std::string HistoryMarker::expected_metadata_sha256() const {
  HistoryMarker blank = *this;
  blank.metadata_sha256.clear();
  return history_sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryMarker::to_json() const {
  return nlohmann::json{{"format_version", format_version},
                        {"store_id", uuid_text(store_id)},
                        {"session_id", uuid_text(session_id)},
                        {"metadata_sha256", metadata_sha256}};
}

Status HistoryMarker::validate(const std::string& history_path) const {
  if (format_version != kHistoryFormatVersion)
    return Error(cat("unsupported history marker format ", format_version), ErrorKind::protocol);
  if (is_nil(store_id)) return Error("history marker has a nil store id", ErrorKind::protocol);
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
  j["store_id"] = uuid_text(store_id);
  j["session_id"] = uuid_text(session_id);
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
  return history_sha256_hex(blank.canonical_json());
}

nlohmann::json HistoryCommit::to_json() const {
  return nlohmann::json{{"format_version", format_version},
                        {"store_id", uuid_text(store_id)},
                        {"session_id", uuid_text(session_id)},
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
  out.append(reinterpret_cast<const char*>(store_id.data()), store_id.size());
  out.append(reinterpret_cast<const char*>(session_id.data()), session_id.size());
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
  std::memcpy(out.store_id.data(), b.data() + 16, 16);
  std::memcpy(out.session_id.data(), b.data() + 32, 16);
  for (size_t i = 57; i < 64; ++i)
    if (b[i] != 0) return fail("history bank reserved header bytes are nonzero");
  out.bank_generation = get_le(b, 48, 8);
  out.data_slot = static_cast<uint8_t>(b[56]);
  out.capacity = get_le(b, 64, 8);
  return out;
}

}  // namespace vorsa
