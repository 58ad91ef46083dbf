// Private directories: every directory the system creates is reached
// without following a symbolic link, and the one asked for must be a real
// directory owned by the effective uid with mode 0700.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// openat(dirfd, name, O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC). A name
// holding a NUL byte is refused (ErrorKind::invalid_input) without a call.
Result<UniqueFd> open_directory_at(int dirfd, std::string_view name);

// Creates every missing directory of `path` (mode 0700 as reduced by the
// umask), walking component by component from "/" (or "." for a relative
// path) and never following a symbolic link; then requires the last one to
// be a directory owned by the effective uid and forces its mode to 0700.
// Directories above the last are not owner-checked and keep their modes.
Status ensure_private_dir(const std::string& path);

// The same, returning the verified directory open, so that callers can
// create files in it by descriptor.
Result<UniqueFd> open_private_dir(const std::string& path);

}  // namespace vorsa
