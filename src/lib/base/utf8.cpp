/*
 * Runs the strict decoder over whole strings to validate, repair, decode and trim them, and
 * encodes code points the other way. Each loop acts on the step that feed returns, and those that
 * take a whole string also ask pending() at the end, since a sequence cut off by the end of input
 * yields no failing step.
 */
#include "lib/base/utf8.hpp"

namespace vorsa {

using Step = Utf8Decoder::Step;

bool is_valid_utf8(std::string_view bytes) {
  Utf8Decoder d;
  for (char c : bytes) {
    Step s = d.feed(static_cast<uint8_t>(c));
    if (s == Step::invalid || s == Step::broken) return false;
  }
  return !d.pending();
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  Utf8Decoder d;
  // Bytes from here up to i are not yet written, so a completed sequence is copied in one piece.
  size_t start = 0;  // of the sequence in progress
  for (size_t i = 0; i < bytes.size();) {
    switch (d.feed(static_cast<uint8_t>(bytes[i]))) {
      case Step::more:
        ++i;
        break;
      case Step::done:
        ++i;
        out.append(bytes.substr(start, i - start));
        start = i;
        break;
      case Step::invalid:
        ++i;
        out.append(kReplacement);
        start = i;
        break;
      case Step::broken:
        // i stays put so that the byte is fed again. For E2 82 41, the 41 breaks the sequence, one
        // replacement covers E2 82, and the second feed yields "A".
        out.append(kReplacement);
        start = i;
        break;
    }
  }
  if (d.pending()) out.append(kReplacement);
  return out;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  Utf8Decoder d;
  for (char c : bytes) {
    switch (d.feed(static_cast<uint8_t>(c))) {
      case Step::more:
        break;
      case Step::done:
        out.push_back(d.code_point());
        break;
      case Step::invalid:
      case Step::broken:
        return std::nullopt;
    }
  }
  if (d.pending()) return std::nullopt;
  return out;
}

size_t utf8_code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !is_utf8_continuation(c);
  return n;
}

size_t decode_utf8_prefix(std::string_view bytes, char32_t* cp) {
  Utf8Decoder d;
  for (size_t i = 0; i < bytes.size(); ++i) {
    switch (d.feed(static_cast<uint8_t>(bytes[i]))) {
      case Step::more:
        continue;
      case Step::done:
        *cp = d.code_point();
        return i + 1;
      case Step::invalid:
      case Step::broken:
        return 0;
    }
  }
  // Reached on empty input, or when the bytes end inside a sequence.
  return 0;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC the three bytes are E0|2, 80|02 and 80|2C, that is E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    size_t n = decode_utf8_prefix(text.substr(start), &c);
    if (n == 0 || !is_unicode_space(c)) break;
    start += n;
  }
  // Trailing: step back to each code point's first byte.
  size_t end = text.size();
  // Text that is all white space has start == end by now, so this loop is skipped and the result
  // is empty.
  while (end > start) {
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) --b;
    char32_t c = 0;
    size_t n = decode_utf8_prefix(text.substr(b, end - b), &c);
    // The decoded length must cover everything up to end. With a space followed by a stray 0x80, b
    // lands on the space but n is 1 of 2 bytes, so trimming stops and the malformed tail is kept.
    if (n != end - b || !is_unicode_space(c)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

Result<std::string> os_to_utf8(std::string_view value, std::string_view what) {
  if (!is_valid_utf8(value)) return Error(cat(what, " must be valid UTF-8"), ErrorKind::invalid_input);
  return std::string(value);
}

}  // namespace vorsa
