#include "lib/base/shown_text.hpp"

#include <algorithm>

#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

// Where an escape sequence that starts at `i` (on ESC) ends: a control
// sequence at its final byte, a string (OSC, DCS, SOS, PM, APC) at BEL or
// the string terminator, any other at its final byte after intermediates.
size_t skip_escape(std::string_view s, size_t i) {
  ++i;
  if (i == s.size()) return i;
  const char kind = s[i++];
  if (kind == '[') {
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    return std::min(i + 1, s.size());
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    for (; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  if (kind >= 0x20 && kind <= 0x2f) {
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    return std::min(i + 1, s.size());
  }
  return i;
}

bool hidden_code_point(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) ||      // C1 controls
         is_unicode_space(cp) ||            // white space, no-break included
         (cp >= 0x2500 && cp <= 0x259f) ||  // box drawing and block elements
         cp == 0x200b || cp == 0xfeff;      // zero width
}

}  // namespace

std::string shown_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      i = skip_escape(bytes, i);
    } else if (c < 0x80) {
      if (c > 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
      ++i;
    } else {
      char32_t cp = 0;
      const size_t len = decode_utf8_prefix(bytes.substr(i), &cp);
      if (len == 0) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else {
        if (!hidden_code_point(cp)) out.append(bytes.substr(i, len));
        i += len;
      }
    }
  }
  return out;
}

}  // namespace vorsa
