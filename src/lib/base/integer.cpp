/*
 * Turns decimal text into integers under limits the caller passes, and builds byte sizes on top of
 * that. parse_raw_int() does the digit work for every width and reports a kind of failure, which
 * int_error() turns into an Error. parse_byte_size() splits its text into digits and unit, and
 * leaves the number to the strict parser.
 */
#include "lib/base/integer.hpp"

#include <string>

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

// Writes *out only on success and *error only on failure. Both limits are magnitudes: for int32_t
// they are 2147483647 and 2147483648.
bool parse_raw_int(std::string_view text, IntSign sign, uint64_t max_positive, uint64_t max_negative, RawInt* out,
                   IntErrorKind* error) {
  if (text.empty()) {
    *error = IntErrorKind::empty;
    return false;
  }
  bool negative = false;
  std::string_view digits = text;
  // A sign that is not allowed stays in `digits`, and the loop below refuses it as an invalid
  // digit.
  if (digits.front() == '+' && sign == IntSign::allow_plus) {
    digits.remove_prefix(1);
  } else if (digits.front() == '-' && max_negative != 0) {
    negative = true;
    digits.remove_prefix(1);
  }
  // A sign with nothing after it is a bad digit, not an empty string.
  if (digits.empty()) {
    *error = IntErrorKind::invalid_digit;
    return false;
  }
  const uint64_t limit = negative ? max_negative : max_positive;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) {
      *error = IntErrorKind::invalid_digit;
      return false;
    }
    // For a limit of 65535, "65536" reaches value 6553 with d = 6; (65535 - 6) / 10 is 6552, so it
    // is refused, while a last digit of 5 gives 6553 and passes. The limit must be at least 9 or
    // limit - d would wrap; parse_integer() passes 127 or more.
    auto d = static_cast<uint64_t>(c - '0');
    // value * 10 + d <= limit, asked without overflowing.
    if (value > (limit - d) / 10) {
      *error = negative ? IntErrorKind::neg_overflow : IntErrorKind::pos_overflow;
      return false;
    }
    value = value * 10 + d;
  }
  out->magnitude = value;
  out->negative = negative;
  return true;
}

const char* int_error_message(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::invalid_digit:
      return "invalid digit found in string";
    case IntErrorKind::pos_overflow:
      return "number too large to fit in target type";
    case IntErrorKind::neg_overflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

Error int_error(IntErrorKind kind) { return Error(int_error_message(kind), ErrorKind::invalid_input); }

Result<uint64_t> parse_byte_size(std::string_view text) {
  std::string_view t = trim_ascii_whitespace(text);
  if (t.empty()) return Error("empty byte size", ErrorKind::invalid_input);
  size_t digits = 0;
  while (digits < t.size() && is_ascii_digit(t[digits])) ++digits;
  // With no leading digit this parses an empty string and fails with that message, as "-5k" does.
  // "1.5g" parses 1 here and then fails on the suffix ".5g".
  uint64_t number = TRY(parse_u64(t.substr(0, digits)));
  const std::string suffix = ascii_lower(trim_ascii_whitespace(t.substr(digits)));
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
  // "10 MiB" gives 10 * 1048576 = 10485760. "16777216t" is 2^24 * 2^40 = 2^64, one more than fits,
  // and is refused.
  if (__builtin_mul_overflow(number, multiplier, &bytes)) {
    return Error("byte size overflow", ErrorKind::invalid_input);
  }
  return bytes;
}

}  // namespace vorsa
