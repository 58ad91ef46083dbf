// Helpers shared by the screen tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "lib/base/utf8.hpp"
#include "screen/screen_tracker.hpp"
#include "screen/terminal.hpp"

namespace vorsa::test {

// Every row of the grid in use as text, trailing blanks dropped.
inline std::vector<std::string> screen_rows(const Terminal& t) {
  std::vector<std::string> rows;
  for (uint16_t r = 0; r < t.rows(); ++r) {
    std::string line;
    size_t kept = 0;
    for (uint16_t c = 0; c < t.cols(); ++c) {
      const Cell& cell = t.cell(r, c);
      if (cell.width == 0) continue;
      append_utf8(line, cell.ch == 0 ? ' ' : cell.ch);
      for (uint8_t m = 0; m < cell.mark_count; ++m) append_utf8(line, t.marks(r, c)[m]);
      if (cell.ch != 0 && cell.ch != ' ') kept = line.size();
    }
    line.resize(kept);
    rows.push_back(line);
  }
  return rows;
}

inline ScreenTracker make(uint16_t rows, uint16_t cols) {
  auto t = ScreenTracker::create(rows, cols);
  EXPECT_TRUE(t) << t.error().to_string();
  return std::move(t).value();
}

// Recorded output snippets with the screen, cursor and attributes that
// VT100/ECMA-48/xterm semantics give them, worked out by hand. Each table
// is instantiated in the test file of the part it exercises.
struct FidelityCase {
  const char* name;
  uint16_t rows;
  uint16_t cols;
  std::string input;
  std::vector<std::string> screen;  // every row, trailing blanks dropped
  CursorPosition cursor;
};

inline void PrintTo(const FidelityCase& c, std::ostream* os) { *os << c.name; }

class Fidelity : public testing::TestWithParam<FidelityCase> {};

inline std::string fidelity_name(const testing::TestParamInfo<FidelityCase>& info) { return info.param.name; }

// The same screen, cursor, modes and cells, attributes included.
inline void expect_same_screen(const ScreenTracker& a, const ScreenTracker& b) {
  const Terminal& ta = a.terminal();
  const Terminal& tb = b.terminal();
  ASSERT_EQ(ta.rows(), tb.rows());
  ASSERT_EQ(ta.cols(), tb.cols());
  EXPECT_EQ(a.alt_screen(), b.alt_screen());
  EXPECT_EQ(a.cursor(), b.cursor());
  EXPECT_EQ(ta.cursor_visible(), tb.cursor_visible());
  EXPECT_EQ(ta.cursor_style(), tb.cursor_style());
  EXPECT_EQ(ta.input_modes(), tb.input_modes());
  EXPECT_EQ(ta.pen(), tb.pen());
  EXPECT_EQ(ta.origin_mode(), tb.origin_mode());
  EXPECT_EQ(ta.pending_wrap(), tb.pending_wrap());
  EXPECT_EQ(ta.autowrap(), tb.autowrap());
  EXPECT_EQ(ta.insert_mode(), tb.insert_mode());
  EXPECT_EQ(ta.scroll_top(), tb.scroll_top());
  EXPECT_EQ(ta.scroll_bottom(), tb.scroll_bottom());
  EXPECT_EQ(a.contents(), b.contents());
  int mismatches = 0;
  for (uint16_t r = 0; r < ta.rows() && mismatches < 5; ++r) {
    for (uint16_t c = 0; c < ta.cols() && mismatches < 5; ++c) {
      const Cell& x = ta.cell(r, c);
      const Cell& y = tb.cell(r, c);
      const bool same =
          x.width == y.width &&
          (x.width == 0 ||
           ((x.ch == 0 ? ' ' : x.ch) == (y.ch == 0 ? ' ' : y.ch) && x.mark_count == y.mark_count &&
            std::equal(ta.marks(r, c).begin(), ta.marks(r, c).begin() + x.mark_count, tb.marks(r, c).begin()) &&
            ta.style(r, c) == tb.style(r, c)));
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "cell " << r << "," << c << ": " << x.ch << "/" << int(x.width) << " vs " << y.ch << "/"
                      << int(y.width);
      }
    }
  }
}

}  // namespace vorsa::test
