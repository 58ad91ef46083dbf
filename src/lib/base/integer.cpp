#include "lib/base/integer.hpp"

namespace vorsa {

bool parse_raw_int(std::string_view text, IntSign sign, uint64_t max_positive, uint64_t max_negative,
                   RawInt* out, IntErrorKind* error) {
  if (text.empty()) {
    *error = IntErrorKind::empty;
    return false;
  }
  bool negative = false;
  std::string_view digits = text;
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
    if (c < '0' || c > '9') {
      *error = IntErrorKind::invalid_digit;
      return false;
    }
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

}  // namespace vorsa
