#include "lib/sys/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// Absence is told apart from every other failure, and only the l- form
// looks at a link instead of through it.
TEST(FileStatus, AbsenceIsNoneLinksAreFollowedOnlyByStatAndOtherFailuresAreErrors) {
  test::Sandbox sb;
  const std::string file = sb.path("file");
  const std::string dir = sb.path("dir");
  const std::string link = sb.path("link");
  const std::string dangling = sb.path("dangling");
  test::write_file(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(sb.path("nothing").c_str(), dangling.c_str()), 0);

  struct Case {
    std::string path;
    bool exists;        // stat_entry has a status, path_exists says so
    mode_t followed;    // its type through links
    bool link_present;  // lstat_entry has a status
    mode_t looked_at;   // its type without following
  };
  const Case cases[] = {
      {file, true, S_IFREG, true, S_IFREG},     {dir, true, S_IFDIR, true, S_IFDIR},
      {link, true, S_IFDIR, true, S_IFLNK},     {dangling, false, 0, true, S_IFLNK},
      {sb.path("nothing"), false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = stat_entry(c.path);
    ASSERT_TRUE(st) << st.error().to_string();
    ASSERT_EQ(st->has_value(), c.exists);
    if (c.exists) {
      EXPECT_EQ((*st)->st_mode & S_IFMT, c.followed);
    }
    EXPECT_EQ(path_exists(c.path), c.exists);
    EXPECT_EQ(is_dir(c.path), c.followed == S_IFDIR);
    EXPECT_EQ(is_regular_file(c.path), c.followed == S_IFREG);
    auto lst = lstat_entry(c.path);
    ASSERT_TRUE(lst) << lst.error().to_string();
    ASSERT_EQ(lst->has_value(), c.link_present);
    if (c.link_present) {
      EXPECT_EQ((*lst)->st_mode & S_IFMT, c.looked_at);
    }
  }

  // A name below a file is no absence: ENOTDIR is the error it is.
  const std::string below = file + "/x";
  auto st = stat_entry(below);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_os(ENOTDIR)) << st.error().to_string();
  auto lst = lstat_entry(below);
  ASSERT_FALSE(lst);
  EXPECT_TRUE(lst.error().is_os(ENOTDIR)) << lst.error().to_string();
  EXPECT_FALSE(path_exists(below));

  // A relative name is looked up in the directory given.
  auto opened = open_file(sb.root(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(opened);
  auto at = lstat_entry("link", opened->get());
  ASSERT_TRUE(at && *at);
  EXPECT_TRUE(S_ISLNK((*at)->st_mode));
  auto none = lstat_entry("nothing", opened->get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorsa
