/*
 * Turns text from people, the environment and the system into checked values, and values back into
 * text for display. The functions are independent and keep no state between calls. Malformed input
 * comes back as an invalid_input error that the caller can report, while a failed digest ends the
 * process, since its signature has no way to report an error.
 */
#include "lib/text_utils.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "lib/base/integer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Narrows the view without copying, so the result lives only as long as the caller's bytes. Text
// of nothing but spaces gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

Result<uint64_t> parse_byte_size(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return Error("empty byte size", ErrorKind::invalid_input);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  uint64_t number = TRY(parse_u64(t.substr(0, digits)));
  // Trimming again allows space between number and unit: " 10 MiB " gives 10 and "mib", so 10 *
  // 1048576 = 10485760. A fraction is refused, because "1.5g" stops at the dot and leaves the
  // unknown suffix ".5g".
  std::string suffix(trim(t.substr(digits)));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint64_t multiplier;
  if (suffix.empty() || suffix == "b") {
    multiplier = 1;
  } else if (suffix == "k" || suffix == "kb" || suffix == "kib") {
    multiplier = uint64_t{1} << 10;
  } else if (suffix == "m" || suffix == "mb" || suffix == "mib") {
    multiplier = uint64_t{1} << 20;
  } else if (suffix == "g" || suffix == "gb" || suffix == "gib") {
    multiplier = uint64_t{1} << 30;
  } else if (suffix == "t" || suffix == "tb" || suffix == "tib") {
    multiplier = uint64_t{1} << 40;
  } else {
    return Error(cat("unknown byte-size suffix ", lossy_utf8(suffix)), ErrorKind::invalid_input);
  }
  uint64_t bytes;
  // The product can pass 64 bits although the number itself fits: "16777216t" is 2^24 * 2^40 =
  // 2^64, one more than the largest value.
  if (__builtin_mul_overflow(number, multiplier, &bytes)) {
    return Error("byte size overflow", ErrorKind::invalid_input);
  }
  return bytes;
}

Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    // Only the first '=' separates, so "A=b=c" gives the key "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return Error("environment override must be KEY=VALUE", ErrorKind::invalid_input);
    }
    std::string key = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    // Environment entries are C strings, so an embedded NUL would silently cut one short. An empty
    // value is accepted: "A=" sets A to nothing.
    if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return Error("invalid environment override", ErrorKind::invalid_input);
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

Result<std::string> os_to_utf8(std::string_view value, std::string_view what) {
  if (!is_valid_utf8(value)) return Error(cat(what, " must be valid UTF-8"), ErrorKind::invalid_input);
  return std::string(value);
}

Result<std::string> worker_executable() {
  if (const char* v = std::getenv("VORSA_WORKER")) return std::string(v);
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n < 0) return Error::os(errno);
  // readlink adds no terminator and returns the length, so the unused rest of the buffer has to be
  // cut off before the path is taken apart.
  self.resize(static_cast<size_t>(n));
  if (auto parent = path_parent(self)) {
    std::string candidate = path_join(*parent, "vorsa");
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory of that
    // name does not.
    if (!parent->empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::string("vorsa");
}

std::string shell_quote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) {
    // Bytes outside ASCII match none of these ranges, so a word holding them is quoted.
    bool ok_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '/' || c == ':' || c == '-';
    safe = safe && ok_char;
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate; no digest is then trustworthy.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    std::fprintf(stderr, "vorsa: SHA-256 is unavailable\n");
    std::abort();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xa7 is written "a7", and 32 bytes fill the 64
    // reserved characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace vorsa
