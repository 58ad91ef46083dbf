#include "lib/sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/sys/file_status.hpp"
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

// A bounded read takes up to its limit, and past it fails having read one
// byte more than the limit at the most: what follows stays unread.
TEST(ReadToEnd, ReadsUpToTheLimitAndNoMoreThanOneBytePastIt) {
  struct Case {
    size_t written;
    size_t limit;
    bool fits;
  };
  for (const Case& c : {Case{0, 0, true}, Case{5, 5, true}, Case{5, 100, true}, Case{6, 5, false},
                        Case{70000, 69999, false}, Case{70000, 70000, true}, Case{100, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.written << " bytes, limit " << c.limit);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd read_end(p[0]);
    UniqueFd write_end(p[1]);
    ASSERT_EQ(::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    const std::string bytes(c.written, 'x');
    ASSERT_TRUE(write_all(write_end.get(), bytes));
    write_end.reset();
    auto got = read_to_end(read_end.get(), c.limit);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(got.error().to_string(), "file is larger than " + std::to_string(c.limit) + " bytes");
    auto rest = read_to_end(read_end.get());
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), c.written - c.limit - 1);
  }
}

// A file read whole is known by its status before a byte is read: only a
// regular file within the limit is read; a device, a FIFO (not waited on)
// or a directory, and a huge sparse file, are refused at once.
TEST(ReadRegularFile, RefusesByItsStatusAnythingButARegularFileWithinTheLimit) {
  test::Sandbox sandbox;
  const std::string small = sandbox.path("small");
  test::write_file(small, "record");
  const std::string sparse = sandbox.path("sparse");
  {
    UniqueFd fd = open_file(sparse, O_WRONLY | O_CREAT, 0600).value();
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  }
  const std::string fifo = sandbox.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = sandbox.path("link");
  ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    std::string result;  // the text read, or the error
    bool regular;        // what regular_file_stat says of the path
  };
  const std::string not_regular = "error: not a regular file";
  for (const Case& c : {
           Case{small, 0, "record", true},
           Case{link, 0, "record", true},
           Case{link, O_NOFOLLOW, "error: Too many levels of symbolic links (os error 40)", true},
           Case{"/dev/zero", 0, not_regular, false},
           Case{fifo, 0, not_regular, false},
           Case{sandbox.path(""), 0, not_regular, false},
           Case{sparse, 0, "error: file is larger than 64 bytes (1099511627776 bytes)", true},
           Case{sandbox.path("missing"), 0, "error: No such file or directory (os error 2)", false},
       }) {
    SCOPED_TRACE(c.path);
    auto read = read_regular_file(c.path, 64, c.flags);
    EXPECT_EQ(read ? *read : "error: " + read.error().to_string(), c.result);
    EXPECT_EQ(regular_file_stat(c.path).has_value(), c.regular);
  }
  EXPECT_EQ(regular_file_stat(sparse)->st_size, off_t{1} << 40);
}

}  // namespace
}  // namespace vorsa
