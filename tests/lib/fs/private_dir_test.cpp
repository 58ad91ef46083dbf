/*
 * Checks how a private directory is created or adopted along a path. The tests build small trees
 * in a sandbox, run ensure_private_dir on them and read the modes back. The last component must
 * belong to the caller and ends at 0700, while existing directories above it keep their mode and
 * may have another owner.
 */
#include "lib/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// Uses lstat, so a symbolic link would report its own mode, not its target's. The mask 07777 keeps
// the setuid, setgid and sticky bits in the comparison.
mode_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateDir : public ::testing::Test {
 protected:
  test::Sandbox sb_;
  std::string p(std::string_view rel) { return sb_.path(rel); }
};

TEST_F(PrivateDir, CreatesMissingComponentsAndForcesOnlyTheLastTo0700) {
  ASSERT_EQ(::mkdir(p("open").c_str(), 0755), 0);
  ::chmod(p("open").c_str(), 0755);
  // The umask is process-wide, so it is restored before the first assertion that could leave the
  // test early.
  mode_t old = ::umask(022);
  auto r = ensure_private_dir(p("open/a/b/c"));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(p("open")), 0755u);  // above the new tree: untouched
  EXPECT_EQ(mode_of(p("open/a")), 0700u);
  EXPECT_EQ(mode_of(p("open/a/b/c")), 0700u);

  // An existing directory of ours comes back private; asking again is a no-op.
  ASSERT_EQ(::chmod(p("open/a/b/c").c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(p("open/a/b/c/")));
  EXPECT_EQ(mode_of(p("open/a/b/c")), 0700u);
  // Dot and dot-dot components are accepted and lead to the same directory here.
  ASSERT_TRUE(ensure_private_dir(p("open/a/./b/../b/c")));
}

TEST_F(PrivateDir, NewIntermediateKeepsUmaskReducedMode) {
  // This umask strips owner write: 0700 without 0200 is 0500 for the intermediate, while the last
  // directory must still reach 0700.
  mode_t old = ::umask(0200);
  auto r = ensure_private_dir(p("u/v"));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(mode_of(p("u")), 0500u);  // 0700 as reduced by the umask, not forced
  EXPECT_EQ(mode_of(p("u/v")), 0700u);
}

TEST_F(PrivateDir, RefusesUntrustedPaths) {
  ASSERT_EQ(::mkdir(p("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(p("real").c_str(), p("link").c_str()), 0);
  ASSERT_EQ(::close(::open(p("file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(::mkdir(p("theirs").c_str(), 0755), 0);
  // Giving a directory to another uid needs privilege, so this test fails for an ordinary user.
  ASSERT_EQ(::chown(p("theirs").c_str(), 65534, 65534), 0);
  const uid_t euid = ::geteuid();

  struct Case {
    std::string path;
    std::string message;
    bool os_cause;  // the OS error stays the cause
  };
  // A link is refused both as the last component and above it, and so is a regular file in either
  // place.
  const Case cases[] = {
      {"", "directory path is empty", false},
      {p("link"), "open " + p("link") + " without following symbolic links", true},
      {p("link/sub"), "open " + p("link/sub") + " without following symbolic links", true},
      {p("file"), "open " + p("file") + " without following symbolic links", true},
      {p("file/x"), "open " + p("file/x") + " without following symbolic links", true},
      {p("theirs"), cat(p("theirs"), " is owned by uid 65534, expected ", euid), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ensure_private_dir(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), c.message);
    EXPECT_EQ(r.error().os_errno() != 0, c.os_cause) << r.error().to_string();
  }
  // Nothing was created through the link, and the foreign directory kept its mode.
  EXPECT_NE(::access(p("real/sub").c_str(), F_OK), 0);
  EXPECT_EQ(mode_of(p("theirs")), 0755u);
  struct stat st;
  ASSERT_EQ(::lstat(p("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PrivateDir, ForeignOwnerAboveTheLastIsAccepted) {
  ASSERT_EQ(::mkdir(p("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chown(p("shared").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(ensure_private_dir(p("shared/mine")));
  EXPECT_EQ(mode_of(p("shared")), 0755u);
}

TEST_F(PrivateDir, OpenDirectoryAtRefusesNulWithoutSystemCall) {
  // The explicit length keeps the NUL and what follows it; built from a plain C string, the name
  // would end at "a".
  auto r = open_directory_at(AT_FDCWD, std::string_view("a\0b", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  auto e = ensure_private_dir(p("x") + std::string("\0y", 2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().outermost(), "directory component contains NUL");
}

}  // namespace
}  // namespace vorsa
