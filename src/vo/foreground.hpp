// Which program to name beside a session's engine: the one in the
// terminal's foreground, unless that is only a shell or the session's own
// program (then the engine says it all).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorsa {

// The `foreground_command` of a worker's status result, unless it is one
// of the common shells (bash, dash, fish, tcsh, zsh, ksh, csh, sh) or the
// file name of the first word of `command`; none when the result has none.
std::optional<std::string> foreground_override(const std::vector<std::string>& command,
                                               const std::optional<std::string>& foreground);

}  // namespace vorsa
