/*
 * Keeps the lines entered into a session as keyed hashes and tells whether a log's turn was among
 * them. Both add and entered pass a line through normalise_entered_line and then hash, so that a
 * typed line and its logged form meet at the same 64-bit value. The members order_ and lookup_
 * hold the same hashes, one for the order written out and one for the search, and must change
 * together. What to_json_value writes, decode checks and rebuilds; read_entered_lines_file reaches
 * it through read_text.
 */
#include "lib/session/entered_lines.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "lib/base/ascii.hpp"
#include "lib/base/json.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/path.hpp"
#include "lib/base/sha256.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

constexpr uint32_t kEnteredLinesVersion = 1;
constexpr size_t kHashDigits = 16;
constexpr size_t kKeyDigits = 32;
// The largest file a full record makes, with room to spare.
constexpr size_t kMaxFileBytes = kMaxEnteredLines * kHashDigits + 4096;

// The stored form, as its members are written.
struct Stored {
  uint32_t version = kEnteredLinesVersion;
  bool complete = true;
  std::string key;
  std::string hashes;
};

constexpr json::Field<Stored> kStoredFields[] = {
    json::field<&Stored::complete>("complete"),
    json::field<&Stored::hashes>("hashes"),
    json::field<&Stored::key>("key"),
    json::field<&Stored::version>("version"),
};
constexpr json::Record kStored("struct EnteredLines", kStoredFields, json::Unknown::skip);

// Lower-case hexadecimal digits, at most 16 of them.
std::optional<uint64_t> parse_hex(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    // Upper-case digits are refused, which leaves one spelling for each value.
    if (!is_ascii_lower_hex(c)) return std::nullopt;
    // "a3" gives 10, then 10 << 4 | 3 = 163. Nothing checks for overflow: callers pass 2 or 16
    // digits, and 16 fill the 64 bits exactly.
    value = value << 4 | static_cast<uint64_t>(ascii_hex_value(c));
  }
  return value;
}

Error refused(std::string_view why) {
  return Error(std::string(why), ErrorKind::decode).context("decode entered lines");
}

}  // namespace

// A row in the table of log_engines.cpp is what turns the record on for an engine.
bool engine_keeps_entered_lines(std::string_view engine) { return log_engine(engine) != nullptr; }

std::string normalise_entered_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::string_view word : split_ascii_whitespace(line)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  // One backslash goes, not a run of them: `  ls   -la \` is first joined to `ls -la \`, then cut
  // to `ls -la`. A lone backslash leaves nothing.
  if (!out.empty() && out.back() == '\\') {
    out.pop_back();
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

EnteredLines EnteredLines::create() {
  EnteredLines lines;
  // The key is set before any line is added and must not change after: the hashes already kept
  // could no longer be matched.
  fill_random(lines.key_.data(), lines.key_.size());
  return lines;
}

uint64_t EnteredLines::hash(std::string_view normalised) const {
  Sha256 sha;
  // The key has a fixed length, so key and line can follow each other without a separator.
  sha.update(std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));
  sha.update(normalised);
  const auto digest = sha.digest();
  uint64_t value = 0;
  // Big-endian, so that the value printed in hexadecimal reads as the digest's first 16 digits.
  for (size_t k = 0; k < 8; ++k) value = value << 8 | digest[k];
  return value;
}

bool EnteredLines::add(std::string_view line) {
  const std::string normalised = normalise_entered_line(line);
  if (normalised.empty()) return false;
  const uint64_t h = hash(normalised);
  // Tested before the bound: a line already held leaves a full record complete.
  if (lookup_.contains(h)) return false;
  if (order_.size() >= kMaxEnteredLines) {
    // The earliest lines stay: a line past the bound is only known to be
    // missing from the record.
    const bool changed = complete_;
    // Just the first line past the bound reports a change; later ones find complete_ already
    // false.
    complete_ = false;
    return changed;
  }
  order_.push_back(h);
  lookup_.insert(h);
  return true;
}

Entered EnteredLines::entered(std::string_view turn_text) const {
  bool looked = false;
  for (std::string_view line : split_lines(turn_text)) {
    const std::string normalised = normalise_entered_line(line);
    if (normalised.empty()) continue;
    looked = true;
    // The first line not found settles the turn, and it proves absence only while the record has
    // lost nothing.
    if (!lookup_.contains(hash(normalised))) return complete_ ? Entered::no : Entered::unknown;
  }
  // A turn of blank lines gave nothing to look for, so it is not a yes.
  return looked ? Entered::yes : Entered::unknown;
}

nlohmann::json EnteredLines::to_json_value() const {
  Stored stored;
  stored.complete = complete_;
  for (uint8_t byte : key_) append_hex(stored.key, byte, 2);
  stored.hashes.reserve(order_.size() * kHashDigits);
  // The fixed width is what lets decode cut the string without separators: three hashes make 48
  // characters.
  for (uint64_t h : order_) append_hex(stored.hashes, h, kHashDigits);
  return kStored.write<nlohmann::json>(stored);
}

Result<EnteredLines> EnteredLines::decode(const json::Value& v) {
  Stored stored = TRY(kStored.decode(v).context("decode entered lines"));
  if (stored.version != kEnteredLinesVersion) return refused(cat("unsupported version ", stored.version));
  if (stored.key.size() != kKeyDigits) return refused("key is not 32 hexadecimal digits");
  EnteredLines out;
  for (size_t k = 0; k < out.key_.size(); ++k) {
    auto byte = parse_hex(std::string_view(stored.key).substr(k * 2, 2));
    if (!byte) return refused("key is not 32 hexadecimal digits");
    out.key_[k] = static_cast<uint8_t>(*byte);
  }
  // 40 characters are refused, for instance, since 8 would be left over.
  if (stored.hashes.size() % kHashDigits != 0) return refused("hashes are not 16 hexadecimal digits each");
  const size_t count = stored.hashes.size() / kHashDigits;
  // Checked before the reserve, so that a file cannot ask for more room than the bound allows.
  if (count > kMaxEnteredLines) return refused(cat("more than ", kMaxEnteredLines, " hashes"));
  out.order_.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    auto h = parse_hex(std::string_view(stored.hashes).substr(k * kHashDigits, kHashDigits));
    if (!h) return refused("hashes are not 16 hexadecimal digits each");
    // Refusing a repeat keeps order_ and lookup_ the same size, as add does.
    if (!out.lookup_.insert(*h).second) return refused("a hash is repeated");
    out.order_.push_back(*h);
  }
  out.complete_ = stored.complete;
  return out;
}

Result<EnteredLines> EnteredLines::read_text(std::string_view text) {
  json::Value v = TRY(json::parse(text).context("decode entered lines"));
  return decode(v);
}

std::string entered_lines_path(std::string_view session_state_dir) {
  return path_join(session_state_dir, kEnteredLinesFileName);
}

Result<std::optional<EnteredLines>> read_entered_lines_file(const std::string& path) {
  // A lambda, so that a failed read and a failed decode both leave through the one context that
  // names the path.
  auto read = [&]() -> Result<std::optional<EnteredLines>> {
    auto text = read_regular_file(path, kMaxFileBytes, O_NOFOLLOW);
    if (!text) {
      // A missing file alone means no record; any other failure, such as a symbolic link refused
      // by O_NOFOLLOW, stays an error.
      if (text.error().is_os(ENOENT)) return std::optional<EnteredLines>();
      return std::move(text).error();
    }
    return std::optional<EnteredLines>(TRY(EnteredLines::read_text(*text)));
  };
  return read().with_context([&] { return cat("read entered lines ", path); });
}

}  // namespace vorsa
