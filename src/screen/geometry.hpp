// The words the emulator and everything that shows its screen share: how
// large a screen may be, a size, a scroll region and a cursor position.
#pragma once

#include <cstdint>

#include "lib/base/error.hpp"

namespace vorsa {

// The largest terminal we model: rows x cols may not exceed this.
inline constexpr uint32_t kMaxTerminalCells = 262144;

struct TerminalSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  bool operator==(const TerminalSize&) const = default;
};

// 0 rows means 24, 0 columns means 80; more than kMaxTerminalCells cells is
// refused with "terminal size {rows}x{cols} exceeds the maximum of 262144
// cells" (the defaulted numbers).
Result<TerminalSize> validate_size(uint16_t rows, uint16_t cols);

// A scroll region, 1-based inclusive rows.
struct Margins {
  uint16_t top = 1;
  uint16_t bottom = 1;
  bool operator==(const Margins&) const = default;
};

// 0-based cursor position on the grid in use.
struct CursorPosition {
  uint16_t row = 0;
  uint16_t col = 0;
  bool operator==(const CursorPosition&) const = default;
};

}  // namespace vorsa
