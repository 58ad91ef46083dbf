// What is at a path: whether anything is, its status, the identity and the
// times of a file; and the removal of a file that may be gone already.
// Absence is the one failure these tell apart; they never open what they
// look at.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <compare>
#include <cstdint>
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
// lstat(2) of `path`: a symbolic link is looked at, not followed; the plain
// OS error on failure, absence included.
Result<struct stat> lstat_path(const std::string& path);
// fstat(2) of an open descriptor; the plain OS error on failure.
Result<struct stat> stat_fd(int fd);

// Whether examining `path`, following symbolic links, succeeds; any
// failure counts as absent.
bool path_exists(const std::string& path);
// Whether `path`, following symbolic links, is a directory; a regular
// file. Any failure to look counts as no.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);
// The status of the regular file at `path` (symbolic links followed), or
// open as `fd`; none when it is anything else (a directory, a device, a
// FIFO, a socket), is missing or cannot be looked at.
std::optional<struct stat> regular_file_stat(const std::string& path);
std::optional<struct stat> regular_file_stat(int fd);

// Which file a status is of: its device and inode. Two names, two
// descriptors or two looks at different times see one file exactly when
// their identities are equal (while the file exists: a removed file's
// inode may be given to a new one).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
FileIdentity file_identity(const struct stat& st);

// A time of a file (st_mtim, st_ctim, a birth time): a point of the wall
// clock; whole milliseconds since the epoch, none for a time before it.
std::chrono::system_clock::time_point file_time(const timespec& t);
std::optional<uint64_t> file_time_ms(const timespec& t);
// When the file at `path` (links followed) was created; none where the file
// system does not keep it, and when it cannot be looked at.
std::optional<timespec> file_birth_time(const std::string& path);

// unlink(2) of `path`, relative to `dir_fd` like lstat_entry: a file, a
// socket or a symbolic link (the link, never its target) goes; a directory
// does not. True when it was removed here, false when nothing was there
// (ENOENT); any other failure is the plain OS error.
Result<bool> remove_if_present(const std::string& path, int dir_fd = AT_FDCWD);

}  // namespace vorsa
