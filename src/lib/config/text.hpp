// Shell quoting of the words the configuration shows as command lines.
#pragma once

#include <string>
#include <string_view>

namespace vorsa {

// The word unchanged when it is non-empty and only [A-Za-z0-9_./:-];
// otherwise single-quoted with each ' written as '\''. The empty word gives
// '' so that it survives being pasted into a shell.
std::string shell_quote(std::string_view word);

}  // namespace vorsa
