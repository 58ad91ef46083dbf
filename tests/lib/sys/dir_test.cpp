#include "lib/sys/dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/base/error.hpp"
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

}  // namespace
}  // namespace vorsa
