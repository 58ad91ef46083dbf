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

// Removal tells "removed here" from "nothing there"; a link goes, never
// what it points at; a directory, or a name below a file, is an error.
TEST(FileStatus, RemoveIfPresentTellsRemovedFromAbsentAndNeverFollowsALink) {
  test::Sandbox sb;
  const std::string file = sb.path("file");
  const std::string link = sb.path("link");
  const std::string dangling = sb.path("dangling");
  const std::string dir = sb.path("dir");
  test::write_file(file, "x");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(sb.path("nothing").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  for (const std::string& path : {link, dangling, file}) {
    SCOPED_TRACE(path);
    auto first = remove_if_present(path);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(*first);
    auto again = remove_if_present(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE(*again);
    EXPECT_FALSE(lstat_entry(path).value());
    if (path == link) {
      EXPECT_TRUE(path_exists(file));
    }
  }
  struct Refused {
    std::string path;
    int error;
  };
  test::write_file(file, "x");
  for (const Refused& c : {Refused{dir, EISDIR}, Refused{file + "/x", ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    auto removed = remove_if_present(c.path);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is_os(c.error)) << removed.error().to_string();
  }
  EXPECT_TRUE(is_dir(dir));

  auto opened = open_file(sb.root(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(remove_if_present("file", opened->get()).value());
  EXPECT_FALSE(path_exists(file));
}

// One file has one identity however it is reached; another file, or a
// link looked at itself, has another.
TEST(FileStatus, IdentityIsTheFilesWhateverNameOrDescriptorReachesIt) {
  test::Sandbox sb;
  const std::string file = sb.path("file");
  const std::string other = sb.path("other");
  const std::string hard = sb.path("hard");
  const std::string soft = sb.path("soft");
  test::write_file(file, "x");
  test::write_file(other, "x");
  ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), soft.c_str()), 0);
  auto opened = open_file(file, O_RDONLY);
  ASSERT_TRUE(opened);

  const FileIdentity id = file_identity(stat_path(file).value());
  EXPECT_EQ(file_identity(stat_path(hard).value()), id);
  EXPECT_EQ(file_identity(stat_path(soft).value()), id);
  EXPECT_EQ(file_identity(stat_fd(opened->get()).value()), id);
  EXPECT_NE(file_identity(stat_path(other).value()), id);
  EXPECT_NE(file_identity(lstat_path(soft).value()), id);

  auto gone = lstat_path(sb.path("nothing"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_os(ENOENT));
}

TEST(FileStatus, FileTimesOnTheWallClockAndInMillisecondsSinceTheEpoch) {
  struct Case {
    timespec time;
    std::optional<uint64_t> ms;
  };
  const Case cases[] = {
      {{0, 0}, 0},
      {{1700000000, 123456789}, 1700000000123},
      {{1700000000, 999999999}, 1700000000999},
      {{-1, 500000000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.tv_sec);
    EXPECT_EQ(file_time_ms(c.time), c.ms);
    EXPECT_EQ(file_time(c.time).time_since_epoch(),
              std::chrono::seconds(c.time.tv_sec) + std::chrono::nanoseconds(c.time.tv_nsec));
  }

  // A modification time set on a file reads back through its status.
  test::Sandbox sb;
  const std::string file = sb.path("file");
  test::write_file(file, "x");
  const timespec set[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), set, 0), 0);
  EXPECT_EQ(file_time_ms(stat_path(file).value().st_mtim), 1700000000123u);

  // Where the file system keeps a birth time, it is the file's creation.
  const auto before = std::chrono::system_clock::now();
  test::write_file(sb.path("born"), "x");
  const auto after = std::chrono::system_clock::now();
  if (const auto born = file_birth_time(sb.path("born"))) {
    EXPECT_GE(file_time(*born), before - std::chrono::seconds(1));
    EXPECT_LE(file_time(*born), after + std::chrono::seconds(1));
  }
  EXPECT_FALSE(file_birth_time(sb.path("nothing")));
}

}  // namespace
}  // namespace vorsa
