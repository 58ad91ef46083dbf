#include "lib/sys/dir.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/error.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirListing, ListsEveryEntryButDotAndDotDotAndTellsAbsenceApart) {
  test::Sandbox sb;
  const std::string dir = sb.path("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(list_dir(dir).value(), std::vector<std::string>{});
  test::write_file(dir + "/a", "");
  test::write_file(dir + "/.hidden", "");
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", (dir + "/link").c_str()), 0);
  const std::vector<std::string> expected = {".hidden", "a", "link", "sub"};
  EXPECT_EQ(sorted(list_dir(dir).value()), expected);

  auto present = DirListing::open_if_present(dir);
  ASSERT_TRUE(present && *present);
  std::vector<std::string> streamed;
  while (auto name = (*present)->next().value()) streamed.push_back(*name);
  EXPECT_EQ(sorted(streamed), expected);

  struct Case {
    std::string path;
    int error;  // of open and list_dir; 0: open_if_present says none
  };
  for (const Case& c : {Case{sb.path("missing"), ENOENT}, Case{dir + "/a", ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    auto opened = DirListing::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is_os(c.error)) << opened.error().to_string();
    auto listed = list_dir(c.path);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().is_os(c.error)) << listed.error().to_string();
    auto if_present = DirListing::open_if_present(c.path);
    if (c.error == ENOENT) {
      ASSERT_TRUE(if_present);
      EXPECT_FALSE(*if_present);
    } else {
      ASSERT_FALSE(if_present);
      EXPECT_TRUE(if_present.error().is_os(c.error));
    }
  }
}

// A tree goes whole, links as themselves: what a link points to (a
// directory outside, a file) stays, and so does the directory a link at the
// top names. Nothing there is no failure; a failure is the OS error.
TEST(RemoveTree, RemovesEverythingBelowAndFollowsNoLink) {
  test::Sandbox sb;
  const std::string outside = sb.path("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  test::write_file(outside + "/kept", "k");
  const std::string tree = sb.path("tree");
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/empty"}) ASSERT_EQ(::mkdir((tree + d).c_str(), 0700), 0);
  test::write_file(tree + "/a/b/c/file", "x");
  test::write_file(tree + "/.hidden", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/kept").c_str(), (tree + "/a/b/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tree + "/dangling").c_str()), 0);
  const std::string top_link = sb.path("top-link");
  ASSERT_EQ(::symlink(outside.c_str(), top_link.c_str()), 0);

  ASSERT_TRUE(remove_tree(tree)) << remove_tree(tree).error().to_string();
  EXPECT_FALSE(test::exists(tree));
  ASSERT_TRUE(remove_tree(top_link));
  EXPECT_FALSE(test::exists(top_link));
  EXPECT_EQ(sorted(list_dir(outside).value()), std::vector<std::string>{"kept"});

  // Absent: nothing there, or a file where a directory of the path is.
  EXPECT_TRUE(remove_tree(tree));
  EXPECT_TRUE(remove_tree(outside + "/kept/below"));
  test::write_file(sb.path("file"), "");
  ASSERT_TRUE(remove_tree(sb.path("file")));
  EXPECT_FALSE(test::exists(sb.path("file")));

  // Any other failure is the OS error.
  auto refused = remove_tree(sb.path(std::string(300, 'n')));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_os(ENAMETOOLONG)) << refused.error().to_string();
}

// A file system mounted at `target` for the test's lifetime, detached at
// its end (before the sandbox that holds it goes).
class MountedForTest {
 public:
  MountedForTest(const std::string& source, const std::string& target, const char* type, unsigned long flags)
      : target_(target) {
    mounted_ = ::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~MountedForTest() {
    if (mounted_) {
      EXPECT_EQ(::umount2(target_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }
  MountedForTest(const MountedForTest&) = delete;
  MountedForTest& operator=(const MountedForTest&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string error_;
};

// What is mounted inside a tree is not the tree's: the removal leaves it,
// with everything in it and the directories that hold it, removes the rest
// and says what it left. A bind mount of a directory of the same file
// system (the same device) is told apart by its mount.
TEST(RemoveTree, NeverCrossesIntoAnotherFileSystem) {
  struct Case {
    const char* name;
    const char* type;  // none: a bind mount of a directory outside the tree
  };
  for (const Case& c : {Case{"bind mount", nullptr}, Case{"tmpfs", "tmpfs"}}) {
    SCOPED_TRACE(c.name);
    test::Sandbox sb;
    const std::string outside = sb.path("outside");
    const std::string tree = sb.path("tree");
    const std::string mount_point = tree + "/a/mounted";
    for (const std::string& d : {outside, tree, tree + "/a", mount_point, tree + "/b"})
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    test::write_file(tree + "/a/file", "x");
    test::write_file(tree + "/b/file", "x");
    MountedForTest mount(c.type ? c.type : outside, mount_point, c.type ? c.type : "none",
                         c.type ? 0UL : static_cast<unsigned long>(MS_BIND));
    if (!mount.mounted()) GTEST_SKIP() << "mounting is not permitted here: " << mount.error();
    ASSERT_EQ(::mkdir((mount_point + "/inner").c_str(), 0700), 0);
    test::write_file(mount_point + "/inner/kept", "k");

    auto left = remove_tree(tree);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().to_string(), "left " + mount_point + " in place: another file system is mounted there");
    EXPECT_EQ(sorted(list_dir(tree).value()), std::vector<std::string>{"a"});
    EXPECT_EQ(sorted(list_dir(tree + "/a").value()), std::vector<std::string>{"mounted"});
    EXPECT_EQ(read_text_file(mount_point + "/inner/kept").value_or(""), "k");
    if (!c.type) {
      EXPECT_EQ(read_text_file(outside + "/inner/kept").value_or(""), "k");
    }
  }
}

}  // namespace
}  // namespace vorsa
