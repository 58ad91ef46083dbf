/*
 * Scans ASCII text byte by byte, without regard to locale. The trimming and splitting functions
 * return views into the caller's text, which must outlive them, while the hexadecimal and
 * letter-case functions build new strings.
 */
#include "lib/base/ascii.hpp"

namespace vorsa {

void append_hex(std::string& out, uint64_t value, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Counting k down puts the highest digit first: 0x2f in three digits shifts by 8, 4 and 0 and
  // gives "02f". `digits` may be at most 16, as a shift by 64 or more is undefined.
  for (size_t k = digits; k-- > 0;) out.push_back(kDigits[(value >> (k * 4)) & 0xf]);
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<unsigned char>(c), 2);
  return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // White space at the end of the text leaves an empty word, which is dropped here.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // The rest starts after the line feed, so "a\n\nb" gives "a", an empty line and "b".
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out = split_lines(text);
  for (std::string_view& line : out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return out;
}

namespace {

// The text with the 26 letters from `from` on turned into those from `to` on.
std::string with_letters_moved(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    // A byte beyond ASCII falls outside this range whether char is signed or not.
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return with_letters_moved(text, 'A', 'a'); }
std::string ascii_upper(std::string_view text) { return with_letters_moved(text, 'a', 'A'); }

}  // namespace vorsa
