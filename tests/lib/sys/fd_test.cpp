#include "lib/sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// A program started with some of descriptors 0-2 closed gets /dev/null
// (read and write, inherited by its children) in their place, and its
// first open after that lands above them; an open one is left as it was.
TEST(StandardDescriptors, ClosedOnesAreOnDevNullBeforeTheFirstOpen) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  for (const unsigned closed : {0b001u, 0b010u, 0b100u, 0b101u, 0b111u, 0b000u}) {
    SCOPED_TRACE(closed);
    // The child's exit status names the first thing found wrong.
    test::Child child = test::Child::fork([&] {
      // An open one is a pipe, told apart from /dev/null.
      int p[2];
      if (::pipe(p) != 0) return 10;
      for (int fd = 0; fd < 3; ++fd) {
        if (::dup2(p[0], fd) != fd) return 10;
      }
      for (int fd = 0; fd < 3; ++fd) {
        if (closed & (1u << fd)) ::close(fd);
      }
      if (!ensure_standard_descriptors()) return 11;
      auto first = open_file("/dev/null", O_RDONLY);
      if (!first || first->get() < 3) return 12;
      for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 20 + fd;
        const bool on_null = S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
        if (on_null != static_cast<bool>(closed & (1u << fd))) return 30 + fd;
        if (on_null && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 40 + fd;
        if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) return 50 + fd;
      }
      return 0;
    });
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace vorsa
