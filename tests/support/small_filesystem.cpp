/*
 * Mounts a tmpfs of a chosen size and fills it to a chosen amount of free space. mount() first
 * moves into a mount namespace of its own; the object then owns the mount at dir_, and an empty
 * dir_ means there is nothing to unmount. leave_free() works from free_bytes() and block_size(),
 * which give 0 if statvfs() fails.
 */
#include "support/small_filesystem.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vorsa::test {

namespace {

// Enters a mount namespace of this process's own, once: mounts made from
// then on are private to this process and its children.
bool own_mount_namespace(std::string* why) {
  // The static runs this once and keeps the outcome, so a later call reports the same failure and
  // reason without trying again.
  static std::optional<std::string> failure = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A new namespace copies the propagation of its mounts, so without this step a mount under a
    // shared one would also appear outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make the mounts private: ") + std::strerror(errno);
    }
    return std::nullopt;
  }();
  if (failure) *why = *failure;
  return !failure;
}

std::string filler_of(const std::string& dir) { return dir + "/.filler"; }

}  // namespace

std::optional<SmallFilesystem> SmallFilesystem::mount(const std::string& dir, uint64_t bytes, std::string* why) {
  if (!own_mount_namespace(why)) return std::nullopt;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    *why = "mount a tmpfs at " + dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return SmallFilesystem(dir);
}

// The source is cleared so that only one of the two objects unmounts the directory.
SmallFilesystem::SmallFilesystem(SmallFilesystem&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }

SmallFilesystem& SmallFilesystem::operator=(SmallFilesystem&& o) noexcept {
  if (this != &o) {
    unmount();
    dir_ = std::move(o.dir_);
    o.dir_.clear();
  }
  return *this;
}

SmallFilesystem::~SmallFilesystem() { unmount(); }

void SmallFilesystem::unmount() {
  if (dir_.empty()) return;
  // A process of the test still inside keeps it busy: detached then, and
  // gone with the last of them.
  if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  dir_.clear();
}

uint64_t SmallFilesystem::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return uint64_t{st.f_bavail} * st.f_frsize;
}

uint64_t SmallFilesystem::block_size() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return st.f_frsize;
}

void SmallFilesystem::leave_free(uint64_t bytes) {
  const uint64_t free = free_bytes();
  const uint64_t block = block_size();
  ASSERT_GT(block, 0u);
  const uint64_t keep = bytes / block * block;
  // The filler can only grow here, so asking for more than is now free fails; unfill() has to come
  // first.
  ASSERT_GE(free, keep) << "only " << free << " bytes are free";
  const int fd = ::open(filler_of(dir_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // With 1048576 bytes free, 4096-byte blocks and a request for 10000, `keep` is 8192 and the
  // filler grows by 1040384.
  const uint64_t grow = free - keep;
  // fallocate() rejects a length of 0, so that case is skipped. Starting at the current size
  // extends an earlier filler, and the blocks are really taken, which a sparse file would not do.
  const int rc = grow == 0 ? 0 : ::fallocate(fd, 0, st.st_size, static_cast<off_t>(grow));
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(rc, 0) << "fill " << dir_ << ": " << std::strerror(err);
  ASSERT_EQ(free_bytes(), keep);
}

void SmallFilesystem::unfill() { ASSERT_TRUE(::unlink(filler_of(dir_).c_str()) == 0 || errno == ENOENT); }

}  // namespace vorsa::test
