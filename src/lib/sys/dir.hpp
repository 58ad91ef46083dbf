// Directory listings: a DIR that closes itself, opened close-on-exec, and
// its entries without "." and "..".
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "lib/base/error.hpp"

namespace vorsa {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The listing of the directory at `path` (EINTR retried); the plain OS
// error on failure. ::dirfd of it serves the *at calls on its entries.
Result<DirPtr> open_dir(const std::string& path);

// The next entry other than "." and ".."; nullptr at the end; the plain OS
// error when readdir failed.
Result<struct dirent*> next_entry(DIR* d);

}  // namespace vorsa
