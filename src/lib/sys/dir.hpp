// Directory listings: the entries of one directory in enumeration order,
// "." and ".." left out, read through a descriptor opened close-on-exec
// that the listing closes; and the removal of a directory tree.
//
// Every failure to open or to read the directory is reported. An entry
// that vanishes between the listing and a look at it is the caller's to
// skip, not an error: lstat_entry at the listing's descriptor
// (file_status.hpp) tells it by an absent status.
#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

class DirListing {
 public:
  // The listing of the directory at `path` (EINTR retried); the plain OS
  // error on failure.
  static Result<DirListing> open(const std::string& path);
  // The same, but none when nothing is at `path`.
  static Result<std::optional<DirListing>> open_if_present(const std::string& path);
  // The listing of the directory `name` in the directory `dir_fd`, opened
  // without following a symbolic link (ELOOP for one).
  static Result<DirListing> open_at_no_follow(int dir_fd, const std::string& name);

  // The next entry's name; none at the end; the plain OS error when reading
  // the directory failed.
  Result<std::optional<std::string>> next();

  // The listing's descriptor, for the *at calls on its entries.
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  explicit DirListing(DIR* d) : dir_(d) {}
  static Result<DirListing> adopt(UniqueFd fd);
  std::unique_ptr<DIR, Closer> dir_;
};

// The names of the entries of the directory at `path`, in enumeration
// order; the plain OS error when it cannot be opened or read whole.
Result<std::vector<std::string>> list_dir(const std::string& path);

// Removes what is at `path` and, for a directory, everything below it
// first. A symbolic link is removed as itself, never followed: each
// directory is entered through a descriptor opened without following a
// link, and its entries are removed relative to it. Nor does it cross into
// another file system: a directory below `path` on another mount than
// `path` itself (another device, or a mount of its own, as a bind mount
// is) is left with everything in it, and so are the directories that hold
// it; the rest goes, and the removal fails with "left {dir}[ and {n} more]
// in place: another file system is mounted there". Nothing at `path` (no entry, or a file where a
// directory of the path should be) is no failure; any other failure ends
// the removal and is returned as the plain OS error.
Status remove_tree(const std::string& path);

}  // namespace vorsa
