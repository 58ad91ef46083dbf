/*
 * Quotes a single word for display as part of a shell command line.
 */
#include "lib/config/text.hpp"

#include "lib/base/ascii.hpp"

namespace vorsa {

std::string shell_quote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) {
    bool ok_char = is_ascii_alnum(c) || c == '_' || c == '.' || c == '/' || c == ':' || c == '-';
    safe = safe && ok_char;
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and a new string opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace vorsa
