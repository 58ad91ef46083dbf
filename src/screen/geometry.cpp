/*
 * Applies the defaults before the limit, so the limit and the message see the size actually used.
 */
#include "screen/geometry.hpp"

namespace vorsa {

Result<TerminalSize> validate_size(uint16_t rows, uint16_t cols) {
  const TerminalSize size{rows == 0 ? uint16_t{24} : rows, cols == 0 ? uint16_t{80} : cols};
  // Widened because 65535 x 65535 overflows int.
  if (uint32_t{size.rows} * size.cols > kMaxTerminalCells) {
    return Error(
        cat("terminal size ", size.rows, "x", size.cols, " exceeds the maximum of ", kMaxTerminalCells, " cells"),
        ErrorKind::invalid_input);
  }
  return size;
}

}  // namespace vorsa
