// Helpers shared by the screen tests.
#pragma once

#include <string>
#include <vector>

#include "lib/base/utf8.hpp"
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

}  // namespace vorsa::test
