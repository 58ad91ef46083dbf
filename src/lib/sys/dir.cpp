#include "lib/sys/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string_view>

#include "lib/base/utf8.hpp"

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

// The mount a directory is on: its device, and the mount's id where the
// kernel tells it (a bind mount of a directory of the same file system has
// the same device, but a mount of its own).
struct MountOf {
  uint64_t device = 0;
  std::optional<uint64_t> mount_id;

  bool same(const MountOf& other) const {
    return device == other.device && (!mount_id || !other.mount_id || *mount_id == *other.mount_id);
  }
};

Result<MountOf> mount_of(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) {
    return Error::os(errno);
  }
  MountOf out{.device = ::makedev(st.stx_dev_major, st.stx_dev_minor), .mount_id = std::nullopt};
  if ((st.stx_mask & STATX_MNT_ID) != 0) out.mount_id = st.stx_mnt_id;
  return out;
}

// One removal: the mount of its top directory, and the directories below
// it that are on another one, left in place.
struct TreeRemoval {
  std::optional<MountOf> top;
  std::vector<std::string> left;
};

// `name` in the directory `dir_fd` (`path` names it in messages), as
// remove_tree removes it. False when something below it was left, and so
// it stays too.
Result<bool> remove_tree_at(int dir_fd, const std::string& name, const std::string& path, TreeRemoval& removal) {
  auto removed = remove_if_present(name, dir_fd);
  if (removed || removed.error().is_os(ENOTDIR)) return true;
  if (!removed.error().is_os(EISDIR)) return std::move(removed).error();
  // A directory: its entries first, through a descriptor that refuses a
  // link that took its place meanwhile, and only while it is on the top's
  // mount: what is mounted inside the tree is not the tree's.
  auto listing = DirListing::open_at_no_follow(dir_fd, name);
  if (!listing) {
    if (listing.error().is_os(ENOENT)) return true;
    return std::move(listing).error();
  }
  const MountOf mount = TRY(mount_of(listing->fd()));
  if (!removal.top) {
    removal.top = mount;
  } else if (!mount.same(*removal.top)) {
    removal.left.push_back(path);
    return false;
  }
  bool whole = true;
  while (auto entry = TRY(listing->next())) {
    if (!TRY(remove_tree_at(listing->fd(), *entry, cat(path, "/", *entry), removal))) whole = false;
  }
  if (!whole) return false;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::os(errno);
  return true;
}

}  // namespace

Status remove_tree(const std::string& path) {
  TreeRemoval removal;
  TRY(remove_tree_at(AT_FDCWD, path, path, removal));
  if (removal.left.empty()) return ok();
  std::string message = cat("left ", lossy_utf8(removal.left.front()));
  if (removal.left.size() > 1) message += cat(" and ", removal.left.size() - 1, " more");
  return Error(cat(message, " in place: another file system is mounted there"));
}

}  // namespace vorsa
