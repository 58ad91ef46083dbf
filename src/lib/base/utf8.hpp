// UTF-8 checks for byte strings that are shown to people (paths, words).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence replaced by U+FFFD, as a lossy display of
// a path or an operating-system string.
std::string lossy_utf8(std::string_view bytes);
// Appends the UTF-8 encoding of a code point (at most 0x10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// The bytes as UTF-8 text, or "{what} must be valid UTF-8".
Result<std::string> os_to_utf8(std::string_view value, std::string_view what);

}  // namespace vorsa
