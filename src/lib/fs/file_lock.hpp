// Exclusive advisory locks between processes (flock on a lock file).
//
// Lock order: registry.lock before worker.lock (forget tries the worker's
// lock while holding the registry's).
//
// A flock belongs to the open file, so two FileLocks on one path exclude
// each other even within one process, and the kernel releases the lock when
// the holder dies: a crash never leaves a stale lock. The lock file itself
// stays on disk. The descriptor is close-on-exec: a child that inherited it
// would keep the lock after its owner is gone.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

class FileLock {
 public:
  // Makes the parent private, opens or creates `path` (mode 0600, never
  // truncated) and takes LOCK_EX. With `nonblocking` a lock held elsewhere
  // fails at once with "lock {path}" over EWOULDBLOCK, whose kind is
  // ErrorKind::would_block. A blocking wait has no time limit; a signal
  // that interrupts it is returned as an error. A file that cannot be
  // opened or created (a full disk) fails with "open lock {path}".
  static Result<FileLock> exclusive(const std::string& path, bool nonblocking);

  // Whether an open file other than the caller's own test holds the lock on
  // the existing file at `path` now. flock has no query: the test takes the
  // lock without waiting and lets go at once, so whoever takes this lock
  // without waiting must not be able to meet a test. Never creates
  // anything; a missing file is not held, and any other doubt (the file
  // cannot be opened) answers held.
  static bool held(const std::string& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

  const std::string& path() const { return path_; }

 private:
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void release();
  UniqueFd fd_;
  std::string path_;
};

}  // namespace vorsa
