/*
 * Renders text and numbers for messages, decoding text as UTF-8 one code point at a time. Quoting
 * escapes each undecodable byte by itself, whereas the terminal form repairs the whole text first
 * and then replaces its controls. The number and wait functions pick a notation by value.
 */
#include "lib/base/display.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/base/error.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

namespace {

bool needs_unicode_escape(char32_t c) {
  // The space is itself in category ZS, so it has to be let through before the switch.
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
  // Marks that join the preceding character are caught by their grapheme break class, whatever
  // their category.
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

// The characters that make a terminal lay out the rest of the line in
// another direction than it is stored.
bool is_bidi_control(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

std::string visible_controls(std::string_view text, LineBreaks breaks) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t c = 0;
    size_t n = decode_utf8_prefix(rest, &c);
    if (n == 0) {  // not reached: lossy_utf8 left only whole sequences
      n = 1;
      c = kReplacementCharacter;
    }
    // Only line feed and tab can be exempt; a carriage return becomes its picture in both modes.
    const bool layout = (c == '\n' || c == '\t') && breaks == LineBreaks::kept;
    if (c < 0x20 && !layout) {
      // The pictures follow the order of the C0 codes: a bell, 0x07, becomes U+2407.
      append_utf8(out, 0x2400 + c);
    } else if (c == 0x7f) {
      append_utf8(out, 0x2421);
    } else if ((c >= 0x80 && c <= 0x9f) || c == kReplacementCharacter) {
      append_utf8(out, kReplacementCharacter);
    } else if (is_bidi_control(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = decode_utf8_prefix(text.substr(i), &c);
    if (n == 0) {
      // The cast keeps a high byte from being sign-extended: 0xff is written as ff, not ffffffff.
      // Only this one byte is skipped, so decoding resumes at the next.
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(c)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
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

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // NaN and the infinities are gone by here, and the bound keeps the whole part within 16 digits,
  // well inside the buffer.
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
  return std::string(buf, r.ptr);
}

std::string wait_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // 2000 gives "2 s", 1500 gives "1500 ms" and zero gives "0 s".
  return ms % 1000 == 0 ? cat(ms / 1000, " s") : cat(ms, " ms");
}

}  // namespace vorsa
