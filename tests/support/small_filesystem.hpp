// A small tmpfs mounted over a directory of the sandbox, for running the
// programs on a file system that runs out of space.
//
// The mount is made in a mount namespace of the test process's own
// (entered once per process, with private propagation), so nothing outside
// ever sees it and it cannot outlive the test process and the children
// that inherit it; the destructor unmounts it all the same. Needs
// CAP_SYS_ADMIN (the tests run as root here); elsewhere the tests that use
// it are skipped with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorsa::test {

class SmallFilesystem {
 public:
  // A tmpfs of `bytes` (whole blocks) with mode 0700 over the existing
  // directory `dir`. None, with the reason in `why`, where this process
  // may not mount.
  static std::optional<SmallFilesystem> mount(const std::string& dir, uint64_t bytes, std::string* why);

  SmallFilesystem(SmallFilesystem&& o) noexcept;
  SmallFilesystem& operator=(SmallFilesystem&& o) noexcept;
  SmallFilesystem(const SmallFilesystem&) = delete;
  ~SmallFilesystem();

  // Takes all the free space but `bytes` (rounded down to whole blocks)
  // into a filler file, ".filler" at the mount's root; 0 fills it up. A
  // failure fails the running test.
  void leave_free(uint64_t bytes);
  // The unit in which space is taken (a memory page).
  uint64_t block_size() const;
  // Removes the filler.
  void unfill();
  uint64_t free_bytes() const;

 private:
  explicit SmallFilesystem(std::string dir) : dir_(std::move(dir)) {}
  void unmount();
  std::string dir_;  // empty once moved from
};

}  // namespace vorsa::test
