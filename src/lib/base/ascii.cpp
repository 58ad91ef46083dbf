#include "lib/base/ascii.hpp"

namespace vorsa {

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// The text with the 26 letters from `from` on turned into those from `to` on.
std::string with_letters_moved(std::string_view text, char from, char to) {
  std::string out(text);
  for (char& c : out) {
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return with_letters_moved(text, 'A', 'a'); }
std::string ascii_upper(std::string_view text) { return with_letters_moved(text, 'a', 'A'); }

}  // namespace vorsa
