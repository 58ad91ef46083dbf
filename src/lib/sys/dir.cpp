#include "lib/sys/dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "lib/sys/fd.hpp"

namespace vorsa {

Result<DirListing> DirListing::open(const std::string& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Error::os(errno);
  fd.release();  // now owned by the listing
  return DirListing(d);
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

}  // namespace vorsa
