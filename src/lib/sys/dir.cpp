#include "lib/sys/dir.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "lib/sys/fd.hpp"

namespace vorsa {

Result<DirPtr> open_dir(const std::string& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Error::os(errno);
  fd.release();  // now owned by the listing
  return DirPtr(d);
}

Result<struct dirent*> next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return Error::os(errno);
      return static_cast<struct dirent*>(nullptr);
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return e;
  }
}

}  // namespace vorsa
