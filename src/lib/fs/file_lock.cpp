/*
 * Takes, tests and drops an exclusive flock through an open descriptor, so the lock lasts as long
 * as the object that owns the descriptor and moves with it.
 */
#include "lib/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/private_dir.hpp"

namespace vorsa {

Result<FileLock> FileLock::exclusive(const std::string& path, bool nonblocking) {
  auto parent = path_parent(path);
  if (!parent) return Error("lock has no parent", ErrorKind::invalid_input);
  TRY(ensure_private_dir(*parent));
  UniqueFd fd =
      TRY(open_file(path, O_RDWR | O_CREAT, 0600).with_context([&] { return cat("open lock ", lossy_utf8(path)); }));
  if (::flock(fd.get(), LOCK_EX | (nonblocking ? LOCK_NB : 0)) != 0) {
    // errno is copied at once, since building the error may overwrite it.
    int err = errno;
    Error e = Error::os(err);
    if (err == EWOULDBLOCK) e = std::move(e).with_kind(ErrorKind::would_block);
    return std::move(e).context(cat("lock ", lossy_utf8(path)));  // fd closes on return
  }
  return FileLock(std::move(fd), path);
}

bool FileLock::held(const std::string& path) {
  auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // Only ENOENT proves the lock free; a symbolic link fails under O_NOFOLLOW and so counts as
  // held.
  if (!fd) return !fd.error().is_os(ENOENT);
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return true;
  return false;  // closing the descriptor lets go
}

void FileLock::release() {
  // Unlocking explicitly frees the lock even while a forked child still has a copy of the
  // descriptor; closing alone would not.
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace vorsa
