// What terminal output shows of itself, as text to search.
#pragma once

#include <string>
#include <string_view>

namespace vorsa {

// Terminal output reduced to the characters it shows: escape sequences,
// control characters, white space and box-drawing characters dropped, so
// that a text wrapped, indented, framed or coloured by a program's screen
// still matches its characters. Bytes that are not UTF-8 are kept as they
// are.
std::string shown_text(std::string_view bytes);

}  // namespace vorsa
