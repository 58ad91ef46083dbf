/*
 * Checks which paths and bare command names count as executable, using a small directory with an
 * executable, a plain file, a subdirectory and a link. Direct paths are tested as they are, while
 * bare names depend on PATH and, for an empty entry, on the current directory, so tests set these
 * before asking.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/config/executable.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

class Executable : public testing::Test {
 protected:
  Executable() {
    bin_ = sandbox_.path("bin");
    ::mkdir(bin_.c_str(), 0700);
    file(bin_ + "/codex", 0755);
    file(bin_ + "/plain", 0644);
    ::mkdir((bin_ + "/dir").c_str(), 0755);
    EXPECT_EQ(::symlink((bin_ + "/codex").c_str(), (bin_ + "/link").c_str()), 0);
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf);
  }
  // The current directory belongs to the whole process, so it is put back for later tests. This
  // body runs before sandbox_ is destroyed.
  ~Executable() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0); }

  static void file(const std::string& path, mode_t mode) {
    UniqueFd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode).value();
    // The umask can clear bits from the mode given to open, so the exact mode is set afterwards.
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
  }

  test::Sandbox sandbox_;
  std::string bin_;
  std::string old_cwd_;
};

TEST_F(Executable, DirectPaths) {
  EXPECT_TRUE(is_executable_file(bin_ + "/codex"));
  EXPECT_TRUE(is_executable_file(bin_ + "/link"));
  EXPECT_FALSE(is_executable_file(bin_ + "/plain"));
  EXPECT_FALSE(is_executable_file(bin_ + "/dir"));
  EXPECT_FALSE(is_executable_file(bin_ + "/missing"));
  // The length 8 keeps the NUL and the x after it. Cut at the NUL, the path would name the real
  // codex executable and wrongly pass.
  EXPECT_FALSE(is_executable_file(bin_ + std::string("/codex\0x", 8)));
  EXPECT_TRUE(executable_available(bin_ + "/codex"));
  EXPECT_FALSE(executable_available(bin_ + "/plain"));
}

TEST_F(Executable, BareNamesGoThroughPath) {
  sandbox_.set_env("PATH", std::nullopt);
  EXPECT_FALSE(executable_available("codex"));
  sandbox_.set_env("PATH", "/nonexistent:" + bin_);
  EXPECT_TRUE(executable_available("codex"));
  EXPECT_TRUE(executable_available("link"));
  EXPECT_FALSE(executable_available("plain"));
  EXPECT_FALSE(executable_available("dir"));

  // An empty entry is the current directory; "./x" never consults PATH.
  ASSERT_EQ(::chdir(bin_.c_str()), 0);
  sandbox_.set_env("PATH", ":/nonexistent");
  EXPECT_TRUE(executable_available("codex"));
  sandbox_.set_env("PATH", "/nonexistent");
  EXPECT_FALSE(executable_available("codex"));
  EXPECT_TRUE(executable_available("./codex"));
  EXPECT_TRUE(executable_available(".//codex"));
}

}  // namespace
}  // namespace vorsa
