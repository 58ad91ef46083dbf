/*
 * Checks path handling that works on the text alone: splitting into components, comparing by
 * component, joining, and taking the parent or file name.
 */
#include "lib/base/path.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

// Puts | between components to make the boundaries visible; the root is a component too, so /a/b
// becomes /|a|b.
std::string show(std::string_view path) {
  std::string out;
  for (const auto& c : path_components(path)) {
    if (!out.empty()) out += "|";
    out += c.text;
  }
  return out;
}

// A leading . survives in a relative path, so ./a differs from a, but one after the root or
// further in is dropped.
TEST(Path, SplitsComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/|a|b"},
      {"/a//b///", "/|a|b"},
      {"a/./b/.", "a|b"},
      {"./a", ".|a"},
      {".", "."},
      {"./.", "."},
      {"/./a", "/|a"},
      {"a/../b", "a|..|b"},
      {"../..", "..|.."},
      {"/a/.hidden/..x", "/|a|.hidden|..x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(show(in), want) << in;
}

TEST(Path, ComparesByComponent) {
  EXPECT_TRUE(path_equal("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(path_equal("/a/b", "a/b"));
  EXPECT_FALSE(path_equal("./a", "a"));
  EXPECT_FALSE(path_equal("/a/b/..", "/a"));  // no resolution of ".."
  EXPECT_TRUE(path_starts_with("/home/u/work", "/home/u"));
  EXPECT_TRUE(path_starts_with("/home/u/", "/home/u"));
  // A plain string prefix test would match here; `user` and `u` differ as components.
  EXPECT_FALSE(path_starts_with("/home/user", "/home/u"));
  EXPECT_TRUE(path_starts_with("/x", "/"));
  EXPECT_FALSE(path_starts_with("/x", "/x/y"));
}

TEST(Path, JoinParentFileName) {
  EXPECT_EQ(path_join("/a", "b"), "/a/b");
  EXPECT_EQ(path_join("/a/", "b"), "/a/b");
  EXPECT_EQ(path_join("/a", "/b"), "/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(path_parent("/a/b/"), "/a");
  EXPECT_EQ(path_parent("/a"), "/");
  // A single relative component has an empty parent; nullopt is for the root and the empty path.
  EXPECT_EQ(path_parent("a"), "");
  EXPECT_EQ(path_parent("/"), std::nullopt);
  EXPECT_EQ(path_parent(""), std::nullopt);
  EXPECT_EQ(path_file_name("/a/b.json"), "b.json");
  EXPECT_EQ(path_file_name("/a/b/"), "b");
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name("/a/.."), std::nullopt);
  // Bytes beyond ASCII are just bytes.
  EXPECT_EQ(path_file_name("/x/\xff\xfe"), "\xff\xfe");
}

}  // namespace
}  // namespace vorsa
