/*
 * Makes random and time-ordered UUIDs, and converts them from and to text. Both generators fill
 * all 16 bytes from the kernel and then overwrite the fixed fields, so those writes must come
 * after fill_random. new_v7 builds on v7_at and replaces its time and counter under a lock shared
 * by the whole process; calling v7_at directly gives no ordering within a millisecond.
 */
#include "lib/base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/ascii.hpp"

namespace vorsa {

void fill_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    // May return fewer bytes than asked, or be interrupted by a signal, hence the loop. Any other
    // error aborts, so callers never see a partly filled buffer.
    ssize_t n = ::getrandom(p + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

namespace {
void set_version_and_variant(Uuid::Bytes& b, int version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 9562 variant 10xx
}

Error invalid(std::string_view text, std::string_view why) {
  return Error(cat("invalid UUID `", text, "`: ", why), ErrorKind::invalid_input);
}

std::string render(const Uuid::Bytes& b, bool hyphens) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    append_hex(out, b[i], 2);
  }
  return out;
}
}  // namespace

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random(b.data(), b.size());
  set_version_and_variant(b, 4);
  return Uuid(b);
}

Uuid Uuid::v7_at(uint64_t unix_ms) {
  Bytes b;
  fill_random(b.data(), b.size());
  // Big-endian, so that comparing bytes compares times; only the low 48 bits of unix_ms are kept.
  for (size_t i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  set_version_and_variant(b, 7);
  return Uuid(b);
}

Uuid Uuid::new_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  uint64_t ms = ms_signed < 0 ? 0 : static_cast<uint64_t>(ms_signed);
  Uuid u = v7_at(ms);
  // Ids made by one process sort in the order they were made: within one
  // millisecond (or after the clock stepped back) the 12 bits after the
  // version count up from the previous id; the rest stays random.
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint16_t last_counter = 0;
  std::lock_guard lock(mu);
  // Clearing the top bit starts a new millisecond at 0x7ff or below, leaving room for at least
  // 2048 more ids before the 12 bits run out.
  uint16_t counter = static_cast<uint16_t>(((u.bytes_[6] & 0x0f) << 8) | u.bytes_[7]) & 0x7ff;
  if (ms <= last_ms) {
    ms = last_ms;
    counter = static_cast<uint16_t>(last_counter + 1);
    // Past 0xfff the stamp moves one millisecond ahead of the last one and counting restarts at 0,
    // which keeps the order. Later calls stay on this branch until the clock passes last_ms.
    if (counter > 0xfff) {
      ++ms;
      counter = 0;
    }
  }
  last_ms = ms;
  last_counter = counter;
  for (size_t i = 0; i < 6; ++i) u.bytes_[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  u.bytes_[6] = static_cast<uint8_t>(0x70 | (counter >> 8));
  u.bytes_[7] = static_cast<uint8_t>(counter & 0xff);
  return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  bool needs_hyphens = false;
  // Braces add 2 characters to the 36 of the hyphenated form and the URN prefix adds 9; neither
  // wrapper accepts 32 bare digits.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    needs_hyphens = true;
  } else if (body.size() == 45 && body.substr(0, kUrn.size()) == kUrn) {
    body.remove_prefix(kUrn.size());
    needs_hyphens = true;
  }
  bool hyphenated = body.size() == 36;
  if (!hyphenated && (needs_hyphens || body.size() != 32)) {
    return invalid(text, "expected 32 hexadecimal digits, optionally in groups of 8-4-4-4-12");
  }
  Bytes b{};
  // Counts digits separately from i, which also passes over hyphens. Even digits fill the high
  // half of a byte: "3f" stores 0x30, then 0x3f.
  size_t nibble = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return invalid(text, "expected groups of 8-4-4-4-12 hexadecimal digits");
      continue;
    }
    int v = ascii_hex_value(c);
    if (v < 0) {
      // Positions count from 1 in the text as given, so the first digit after "{" is position 2.
      size_t offset = static_cast<size_t>(body.data() - text.data());
      return invalid(text, cat("invalid character at position ", offset + i + 1));
    }
    b[nibble / 2] = static_cast<uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return Uuid(b);
}

std::string Uuid::to_string() const { return render(bytes_, true); }
std::string Uuid::simple() const { return render(bytes_, false); }

}  // namespace vorsa
