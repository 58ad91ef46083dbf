// UTF-8: the one decoder, and the checks and conversions built on it.
//
// Decoding is strict: overlong forms, surrogates and code points above
// U+10FFFF are invalid. Where text is shown rather than refused, each maximal
// invalid subpart stands for one U+FFFD: the longest start of a sequence
// that could still have become valid, or a single byte that starts none (the
// Unicode recommended practice, which terminals follow too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes a byte stream one byte at a time; a sequence may be split across
// any number of feeds. The emulator's ground state runs on it, and the
// whole-string helpers below are loops over it.
class Utf8Decoder {
 public:
  enum class Step : uint8_t {
    more,     // the byte is taken; the sequence goes on
    done,     // the byte is taken and completes code_point()
    invalid,  // the byte is taken; it starts no sequence: one U+FFFD
    broken,   // the byte is NOT taken: it cut the sequence before it short,
              // which counts as one U+FFFD; feed the byte again
  };

  Step feed(uint8_t b) {
    if (need_ == 0) {
      if (b < 0x80) {
        cp_ = b;
        return Step::done;
      }
      if (b >= 0xc2 && b <= 0xdf) {
        need_ = 1;
        cp_ = b & 0x1f;
      } else if (b >= 0xe0 && b <= 0xef) {
        need_ = 2;
        cp_ = b & 0x0f;
        if (b == 0xe0) lo_ = 0xa0;  // no overlong forms
        if (b == 0xed) hi_ = 0x9f;  // no surrogates
      } else if (b >= 0xf0 && b <= 0xf4) {
        need_ = 3;
        cp_ = b & 0x07;
        if (b == 0xf0) lo_ = 0x90;  // no overlong forms
        if (b == 0xf4) hi_ = 0x8f;  // nothing above U+10FFFF
      } else {
        return Step::invalid;
      }
      return Step::more;
    }
    if (b < lo_ || b > hi_) {
      reset();
      return Step::broken;
    }
    cp_ = (cp_ << 6) | (b & 0x3f);
    lo_ = 0x80;
    hi_ = 0xbf;
    return --need_ == 0 ? Step::done : Step::more;
  }

  // The code point the last `done` completed.
  char32_t code_point() const { return cp_; }
  // Inside a sequence: input that ends here ends with one U+FFFD.
  bool pending() const { return need_ != 0; }
  // Drops a sequence in progress.
  void reset() {
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xbf;
  }

 private:
  char32_t cp_ = 0;
  uint8_t need_ = 0;   // continuation bytes still to come
  uint8_t lo_ = 0x80;  // bounds of the next continuation byte
  uint8_t hi_ = 0xbf;
};

bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid subpart replaced by U+FFFD, as a lossy display of
// a path or an operating-system string.
std::string lossy_utf8(std::string_view bytes);
// The code points of `bytes`, or none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
// The length of the valid sequence that starts `bytes`, its code point in
// `*cp`; 0 when `bytes` is empty or does not start with one.
size_t decode_utf8_prefix(std::string_view bytes, char32_t* cp);
// Appends the UTF-8 encoding of a code point (at most 0x10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// Whether the byte continues a sequence (0b10xxxxxx) rather than starting one.
inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }
// The characters of UTF-8 text, counted as the bytes that start one (a
// width by code points, not by terminal columns).
size_t utf8_code_points(std::string_view text);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The bytes as UTF-8 text, or "{what} must be valid UTF-8".
Result<std::string> os_to_utf8(std::string_view value, std::string_view what);

}  // namespace vorsa
