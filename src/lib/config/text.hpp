// Text helpers of the configuration: the quoted form of names in messages
// and Unicode white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace vorsa {

// `text` between double quotes, with a backslash before '"' and '\\', the
// escapes \n \r \t \0, and \u{hex} for any other control character,
// non-printable character or combining mark. Invalid UTF-8 bytes are shown
// as \x{hex}.
std::string quoted(std::string_view text);

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The word unchanged when it is non-empty and only [A-Za-z0-9_./:-];
// otherwise single-quoted with each ' written as '\''. The empty word gives
// '' so that it survives being pasted into a shell.
std::string shell_quote(std::string_view word);

}  // namespace vorsa
