// What is at a path: whether anything is, and its status. Absence is the
// one failure these tell apart; they never open what they look at.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace vorsa {

// stat(2) of `path`, following symbolic links; the plain OS error on failure.
Result<struct stat> stat_path(const std::string& path);
// The same with absence apart: none when nothing is at `path` (ENOENT);
// any other failure is the plain OS error.
Result<std::optional<struct stat>> stat_entry(const std::string& path);
// lstat(2) of `path`, relative to `dir_fd` when it is not absolute (an open
// directory, or AT_FDCWD): a symbolic link is looked at, not followed.
// None when nothing is there; any other failure is the plain OS error.
Result<std::optional<struct stat>> lstat_entry(const std::string& path, int dir_fd = AT_FDCWD);

// Whether examining `path`, following symbolic links, succeeds; any
// failure counts as absent.
bool path_exists(const std::string& path);
// Whether `path`, following symbolic links, is a directory; a regular
// file. Any failure to look counts as no.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

}  // namespace vorsa
