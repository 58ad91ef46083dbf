#include "lib/sys/dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

Result<DirListing> DirListing::adopt(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Error::os(errno);
  fd.release();  // now owned by the listing
  return DirListing(d);
}

Result<DirListing> DirListing::open(const std::string& path) {
  return adopt(TRY(open_file(path, O_RDONLY | O_DIRECTORY)));
}

Result<DirListing> DirListing::open_at_no_follow(int dir_fd, const std::string& name) {
  return adopt(TRY(open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)));
}

Result<std::optional<DirListing>> DirListing::open_if_present(const std::string& path) {
  auto listing = open(path);
  if (listing) return std::optional<DirListing>(std::move(*listing));
  if (listing.error().is_os(ENOENT)) return std::optional<DirListing>();
  return std::move(listing).error();
}

Result<std::optional<std::string>> DirListing::next() {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir_.get());
    if (!e) {
      if (errno != 0) return Error::os(errno);
      return std::optional<std::string>();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<std::string>(name);
  }
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  DirListing listing = TRY(DirListing::open(path));
  std::vector<std::string> names;
  while (auto name = TRY(listing.next())) names.push_back(std::move(*name));
  return names;
}

namespace {

// `name` in the directory `dir_fd`, as remove_tree removes it.
Status remove_tree_at(int dir_fd, const std::string& name) {
  auto removed = remove_if_present(name, dir_fd);
  if (removed || removed.error().is_os(ENOTDIR)) return ok();
  if (!removed.error().is_os(EISDIR)) return std::move(removed).error();
  // A directory: its entries first, through a descriptor that refuses a
  // link that took its place meanwhile.
  auto listing = DirListing::open_at_no_follow(dir_fd, name);
  if (!listing) {
    if (listing.error().is_os(ENOENT)) return ok();
    return std::move(listing).error();
  }
  while (auto entry = TRY(listing->next())) TRY(remove_tree_at(listing->fd(), *entry));
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::os(errno);
  return ok();
}

}  // namespace

Status remove_tree(const std::string& path) { return remove_tree_at(AT_FDCWD, path); }

}  // namespace vorsa
