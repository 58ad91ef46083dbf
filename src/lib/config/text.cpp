#include "lib/config/text.hpp"

#include <utf8proc.h>

#include <cstdio>

namespace vorsa {
namespace {

// Decodes one code point at `s[i]`; returns its length, 0 when the bytes
// there are not valid UTF-8.
size_t decode_one(std::string_view s, size_t i, char32_t* cp) {
  utf8proc_int32_t c = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) return 0;
  *cp = static_cast<char32_t>(c);
  return static_cast<size_t>(n);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool needs_unicode_escape(char32_t c) {
  if (c == ' ') return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      break;
  }
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = decode_one(text, i, &c);
    if (n == 0) {
      snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    size_t n = decode_one(text, start, &c);
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  // Trailing: step back to each code point's first byte.
  size_t end = text.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) --b;
    char32_t c = 0;
    size_t n = decode_one(text, b, &c);
    if (n != end - b || !is_white_space(c)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

std::string shell_quote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) {
    bool ok_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '/' || c == ':' || c == '-';
    safe = safe && ok_char;
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace vorsa
