/*
 * Turns hexadecimal text into bytes in two passes: cleaning and counting first, then converting
 * pairs, where a character such as `g` is first rejected.
 */
#include "vo/hex_input.hpp"

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

Result<std::string> prepare_hex_input(std::string_view input) {
  auto code_points = decode_utf8(input);
  if (!code_points) return Error("hex input must be valid UTF-8", ErrorKind::invalid_input);
  std::string digits;
  for (char32_t c : *code_points) {
    if (is_unicode_space(c)) continue;
    // Without this check the cast below would narrow U+0141 to 0x41, the valid digit `A`.
    if (c >= 0x80) return Error("hex input must contain only ASCII hexadecimal digits", ErrorKind::invalid_input);
    digits.push_back(static_cast<char>(c));
  }
  // Counted after spaces are dropped: `4 14` holds three digits and fails.
  if (digits.size() % 2 != 0) {
    return Error("hex input must contain an even number of digits", ErrorKind::invalid_input);
  }
  return digits;
}

Result<std::string> decode_hex_pairs(std::string_view digits) {
  std::string bytes;
  bytes.reserve(digits.size() / 2);
  // The bound keeps the second read in range; empty input gives empty bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = ascii_hex_value(digits[i]);
    int lo = ascii_hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid digit found in string", ErrorKind::invalid_input);
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  return bytes;
}

Result<std::string> decode_hex_input(std::string_view input) {
  auto digits = TRY(prepare_hex_input(input));
  return decode_hex_pairs(digits);
}

}  // namespace vorsa
