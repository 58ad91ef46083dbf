// Whether a program can be started: directly when it has a directory part,
// otherwise through PATH. Never fails; every failure means "no".
#pragma once

#include <optional>
#include <string_view>

namespace vorsa {

// A name with more than one path component ("/usr/bin/x", "./x", "d/x") is
// tested as it stands; a bare name is looked up in PATH, where an empty
// entry stands for the current directory. No PATH: false.
bool executable_available(std::string_view program);
// The same with `path` for PATH's value (none: no PATH).
bool executable_on_path(std::string_view program, std::optional<std::string_view> path);

// A regular file (symbolic links followed) that the real user may execute.
bool is_executable_file(std::string_view path);

}  // namespace vorsa
