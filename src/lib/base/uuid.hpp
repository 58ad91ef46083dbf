// UUIDs: random version 4 (session and history store ids), time-ordered
// version 7 (message ids), and the one parser used for every textual form.
//
// Accepted forms, hexadecimal digits in either case:
//   hyphenated  67e55044-10b1-426f-9247-bb680e5fe0c8
//   simple      67e5504410b1426f9247bb680e5fe0c8
//   braced      {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   urn         urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
// Written always hyphenated in lower case.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() : bytes_{} {}  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid new_v4();
  // 48-bit Unix milliseconds, then random bits.
  static Uuid new_v7();
  static Uuid v7_at(uint64_t unix_ms);
  // Errors are ErrorKind::invalid_input.
  static Result<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return *this == Uuid(); }

  // Hyphenated, lower case.
  std::string to_string() const;
  // 32 lower-case digits, no hyphens.
  std::string simple() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_;
};

// Fills `buf` from getrandom(2); aborts if the kernel cannot supply randomness,
// since every id and nonce in the system depends on it.
void fill_random(void* buf, size_t len);

}  // namespace vorsa

template <>
struct std::hash<vorsa::Uuid> {
  size_t operator()(const vorsa::Uuid& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
