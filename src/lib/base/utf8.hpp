// UTF-8 checks for byte strings that are shown to people (paths, words).
#pragma once

#include <string>
#include <string_view>

namespace vorsa {

bool is_valid_utf8(std::string_view bytes);
// Every maximal invalid sequence replaced by U+FFFD, as a lossy display of
// a path or an operating-system string.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vorsa
