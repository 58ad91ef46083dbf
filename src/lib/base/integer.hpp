// The one strict decimal integer parser.
//
// Integers that come from text we do not control (/proc, cgroup files,
// arguments, sizes, file names) go through here: decimal ASCII digits only,
// no white space, no base prefixes, no silent wrap-around. A leading "-" is
// accepted for signed targets only; a leading "+" only when the caller asks
// for it. The messages are the ones users see:
//   "cannot parse integer from empty string"   (no text at all)
//   "invalid digit found in string"            (any other byte, a lone sign)
//   "number too large to fit in target type"
//   "number too small to fit in target type"   (signed targets only)
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "lib/base/error.hpp"

namespace vorsa {

enum class IntSign {
  digits_only,  // "+" refused
  allow_plus,   // one leading "+" accepted
};

// Why a parse failed, for callers that need to tell the cases apart.
enum class IntErrorKind { empty, invalid_digit, pos_overflow, neg_overflow };

// The parse behind every target type: the magnitude must not exceed
// `max_positive` (or `max_negative` after a "-"; 0 refuses "-" altogether).
struct RawInt {
  uint64_t magnitude = 0;
  bool negative = false;
};
bool parse_raw_int(std::string_view text, IntSign sign, uint64_t max_positive, uint64_t max_negative, RawInt* out,
                   IntErrorKind* error);

const char* int_error_message(IntErrorKind kind);
Error int_error(IntErrorKind kind);

// parse_integer<uint32_t>("42") and so on. Errors are ErrorKind::invalid_input.
template <typename T>
Result<T> parse_integer(std::string_view text, IntSign sign = IntSign::digits_only) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8);
  uint64_t max_negative = 0;
  if constexpr (std::is_signed_v<T>) {
    max_negative = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
  }
  RawInt raw;
  IntErrorKind error;
  if (!parse_raw_int(text, sign, static_cast<uint64_t>(std::numeric_limits<T>::max()), max_negative, &raw, &error)) {
    return int_error(error);
  }
  if constexpr (std::is_signed_v<T>) {
    if (raw.negative) {
      // magnitude <= max+1; negate in the unsigned domain to reach T's minimum without overflow.
      return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0u - raw.magnitude));
    }
  }
  return static_cast<T>(raw.magnitude);
}

inline Result<uint16_t> parse_u16(std::string_view s, IntSign sign = IntSign::digits_only) {
  return parse_integer<uint16_t>(s, sign);
}
inline Result<uint32_t> parse_u32(std::string_view s, IntSign sign = IntSign::digits_only) {
  return parse_integer<uint32_t>(s, sign);
}
inline Result<uint64_t> parse_u64(std::string_view s, IntSign sign = IntSign::digits_only) {
  return parse_integer<uint64_t>(s, sign);
}
inline Result<int32_t> parse_i32(std::string_view s, IntSign sign = IntSign::digits_only) {
  return parse_integer<int32_t>(s, sign);
}

// A byte count as people write it: " 10 MiB ", "4g", "512": decimal digits
// and an optional unit (b; k, kb, kib; m, mb, mib; g...; t..., any case),
// all powers of 1024, white space around either ignored. Errors: "empty
// byte size", the integer messages above for the number, "unknown
// byte-size suffix {unit}", "byte size overflow".
Result<uint64_t> parse_byte_size(std::string_view text);

}  // namespace vorsa
