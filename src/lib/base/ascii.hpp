// ASCII text: the white space and the letter case of text whose syntax is
// ASCII (/proc and cgroup files, sizes, selectors, names). Bytes outside
// ASCII are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace vorsa {

// Space, \t, \n, \r, \f and \v.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without ASCII white space at either end.
std::string_view trim_ascii_whitespace(std::string_view text);

// The text with A-Z turned into a-z.
std::string ascii_lower(std::string_view text);

}  // namespace vorsa
