// Feeding output allocates nothing: the grids are allocated on resize only.
// This program counts every operator new to check it.
#include <gtest/gtest.h>

#include <string>

#include "screen/screen_tracker.hpp"
#include "support/count_allocations.hpp"

namespace vorsa {
namespace {

TEST(ScreenTracker, ProcessAllocatesNothing) {
  if (!test::kCountsAllocations) GTEST_SKIP() << "allocations cannot be counted under ThreadSanitizer";
  std::string output;
  output += "\x1b]0;title\x07\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1006h\x1b[?1002h\x1b[2;20r";
  for (int i = 0; i < 200; ++i) {
    output += "\x1b[" + std::to_string(i % 24 + 1) + ";1H\x1b[K\x1b[1;38;5;" + std::to_string(i) + "mline " +
              std::to_string(i) + " \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80\x1b[0m\r\n";
    output +=
        "\x1b[4h\x1b[3@\x1b[2P\x1b[4l\x1b[L\x1b[M\x1b[S\x1b[T\x1bM\x1b"
        "D\x1b[5b\x1b[3X\t\x1b[Z";
  }
  output +=
      "\x1b(0lqqk\x1b(B\x1b"
      "7\x1b"
      "8\x1b[s\x1b[u\x1b#8\x1b[!p\xe6\x7f\xf2\x68\x1bP1$r\x1b\\";
  output +=
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m\x1b[65535b\x1b[r\x1b[?1049l\x1b"
      "c";
  auto created = ScreenTracker::create(24, 80);
  ASSERT_TRUE(created);
  ScreenTracker tracker = std::move(created).value();
  const size_t before = test::allocations();
  ASSERT_GT(before, 0u);  // the counting works: creating the grids allocated
  for (size_t i = 0; i < output.size(); i += 100) {
    (void)tracker.process(std::string_view(output).substr(i, 100));
  }
  (void)tracker.process(output);
  EXPECT_EQ(test::allocations() - before, 0u);
}

}  // namespace
}  // namespace vorsa
