// ASCII text: the white space, the classes and the letter case of text
// whose syntax is ASCII (/proc and cgroup files, sizes, selectors, names,
// numbers, hexadecimal). Bytes outside ASCII are in no class and are left as
// they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa {

// Space, \t, \n, \r, \f and \v.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// 0-9.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// A-Z, a-z and 0-9: an ASCII letter or digit.
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// 0-9 and a-f: a digit of lower-case hexadecimal.
inline bool is_ascii_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int ascii_hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Appends the `digits` lowest hexadecimal digits of `value`, lower-case,
// the most significant first ("00ff" for 255 in four).
void append_hex(std::string& out, uint64_t value, size_t digits);
// The bytes as lower-case hexadecimal, two digits each, in order.
std::string hex_of(std::string_view bytes);

// The text without ASCII white space at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// The words of `text` between runs of ASCII white space.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

// The lines of `text`, each without its "\n", and no empty last line: "a\n"
// and "a" both hold one line. split_lines keeps every other byte;
// text_lines, for the text of /proc and cgroup files, also drops a "\r"
// that ends a line.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<std::string_view> text_lines(std::string_view text);

// The text with A-Z turned into a-z; with a-z turned into A-Z.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace vorsa
