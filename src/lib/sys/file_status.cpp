/*
 * Asks the kernel for the status of a path or descriptor and sorts the answer by what the caller
 * needs: the full status or an error, absence told apart from failure, or a plain yes or no. The
 * functions keep no state, so each answer holds for the moment of its call and a path may name
 * something else by the next one. The time helpers convert the timespec values found in such a
 * status.
 */
#include "lib/sys/file_status.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorsa {

Result<struct stat> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::os(errno);
  return st;
}

Result<std::optional<struct stat>> stat_entry(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // A symbolic link whose target is missing gives ENOENT too, so it counts as absent here, while
  // lstat_entry finds the link itself. ENOTDIR, from a path that runs through a file, stays an
  // error.
  if (errno == ENOENT) return std::optional<struct stat>();
  return Error::os(errno);
}

Result<std::optional<struct stat>> lstat_entry(const std::string& path, int dir_fd) {
  struct stat st;
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return Error::os(errno);
}

Result<struct stat> lstat_path(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::os(errno);
  return st;
}

Result<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::os(errno);
  return st;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) { return regular_file_stat(path).has_value(); }

std::optional<struct stat> regular_file_stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::optional<struct stat> regular_file_stat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

FileIdentity file_identity(const struct stat& st) { return {uint64_t{st.st_dev}, uint64_t{st.st_ino}}; }

std::chrono::system_clock::time_point file_time(const timespec& t) {
  using std::chrono::system_clock;
  // Sub-second digits finer than the clock's own tick are cut off by the cast.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

std::optional<uint64_t> file_time_ms(const timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  // Nanoseconds are cut, not rounded: 1 s and 999999999 ns give 1000 + 999 = 1999. The check above
  // keeps a negative second from turning into a huge unsigned number.
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

std::optional<timespec> file_birth_time(const std::string& path) {
  struct statx stx {};
  // statx succeeds even where the file system has no birth time, so the returned mask must be
  // tested too before stx_btime is used.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return timespec{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
}

Result<bool> remove_if_present(const std::string& path, int dir_fd) {
  // Flags of 0 ask for unlink; a directory would need AT_REMOVEDIR.
  if (::unlinkat(dir_fd, path.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::os(errno);
}

}  // namespace vorsa
