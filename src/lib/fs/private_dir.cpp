/*
 * Walks a path one component at a time, opening each relative to the descriptor of the one before,
 * so that renaming a directory already passed cannot redirect the walk. Missing components are
 * created on the way. Owner and mode are checked on the last open descriptor rather than by path,
 * and that same descriptor is what the caller receives.
 */
#include "lib/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

Result<UniqueFd> open_directory_at(int dirfd, std::string_view name) {
  // A C string ends at its first NUL, so the call would open a shorter name than the one given.
  if (name.find('\0') != std::string_view::npos) {
    return Error("path contains a NUL byte", ErrorKind::invalid_input);
  }
  return open_at(dirfd, std::string(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

Result<UniqueFd> open_private_dir(const std::string& path) {
  if (path.empty()) return Error("directory path is empty", ErrorKind::invalid_input);
  const std::string shown = lossy_utf8(path);
  auto base = open_directory_at(AT_FDCWD, path_is_absolute(path) ? "/" : ".");
  if (!base) return std::move(base).error().context(cat("open directory base for ", shown));
  UniqueFd dir = std::move(*base);

  for (const PathComponent& c : path_components(path)) {
    if (c.kind == PathComponentKind::root || c.kind == PathComponentKind::cur_dir) continue;
    std::string_view name = c.text;
    auto next = open_directory_at(dir.get(), name);
    if (!next && next.error().kind() == ErrorKind::invalid_input) {
      return std::move(next).error().context("directory component contains NUL");
    }
    // Whoever created the entry, it is opened again with O_NOFOLLOW, so a symbolic link that
    // appeared there meanwhile is refused.
    if (!next && next.error().is_os(ENOENT)) {
      // Another process may create it between our open and mkdirat: accept that.
      if (::mkdirat(dir.get(), std::string(name).c_str(), 0700) != 0 && errno != EEXIST) {
        return Error::last_os(cat("create ", shown));
      }
      next = open_directory_at(dir.get(), name);
      if (!next) return std::move(next).error().context(cat("open newly-created ", shown));
    } else if (!next) {
      return std::move(next).error().context(cat("open ", shown, " without following symbolic links"));
    }
    dir = std::move(*next);
  }

  const struct stat st = TRY(stat_fd(dir.get()).context(cat("inspect ", shown)));
  if (!S_ISDIR(st.st_mode)) return Error(cat(shown, " is not a real directory"), ErrorKind::untrusted);
  uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return Error(cat(shown, " is owned by uid ", st.st_uid, ", expected ", euid), ErrorKind::untrusted);
  }
  // The mask covers the setuid, setgid and sticky bits too, so 02700 is also reset to 0700. This
  // comes after the owner check, so another user's directory is never changed.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return Error::last_os(cat("chmod 0700 ", shown));
  }
  return dir;
}

Status ensure_private_dir(const std::string& path) {
  TRY(open_private_dir(path));
  return ok();
}

}  // namespace vorsa
