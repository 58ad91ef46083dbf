// Strict UTF-8 decoding of argument words: overlong forms, surrogates and
// code points above U+10FFFF are refused, as any valid-UTF-8 check must.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorsa {

// The code points of `text`, or none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

inline bool is_utf8(std::string_view text) { return decode_utf8(text).has_value(); }

// Unicode White_Space (what the `send --hex` input drops between digits).
bool is_unicode_space(char32_t c);

}  // namespace vorsa
