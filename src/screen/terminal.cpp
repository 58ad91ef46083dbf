// The terminal's construction, its size and the invariants it keeps. What
// each control and sequence does is in controls.cpp, printing in
// printing.cpp, the operations on the cursor and the grids in
// screen_operations.cpp.
#include "screen/terminal.hpp"

#include <algorithm>

namespace vorsa {

Terminal::Terminal(uint16_t rows, uint16_t cols)
    : rows_(std::max<uint16_t>(rows, 1)), cols_(std::max<uint16_t>(cols, 1)) {
  // The caller validated the size; stay within the cell limit regardless.
  if (uint32_t{rows_} * cols_ > kMaxTerminalCells) rows_ = static_cast<uint16_t>(kMaxTerminalCells / cols_);
  main_.allocate(rows_, cols_);
  alt_.allocate(rows_, cols_);
  tabs_.assign(cols_, 0);
  reset_tabs(0);
  bottom_ = static_cast<uint16_t>(rows_ - 1);
}

void Terminal::set_region(uint16_t top, uint16_t bottom) {
  top_ = top;
  bottom_ = bottom;
  main_.set_region(top, bottom);
  alt_.set_region(top, bottom);
}

std::optional<Margins> Terminal::region() const {
  if (top_ == 0 && bottom_ == rows_ - 1) return std::nullopt;
  return Margins{static_cast<uint16_t>(top_ + 1u), static_cast<uint16_t>(bottom_ + 1u)};
}

void Terminal::reset_region() {
  set_region(0, static_cast<uint16_t>(rows_ - 1));
  ++region_resets_;
}

void Terminal::reset_tabs(uint16_t from) {
  for (uint32_t c = from; c < cols_; ++c) tabs_[c] = (c % 8 == 0 && c != 0) ? 1 : 0;
  if (from == 0) tabs_default_ = true;
}

void Terminal::resize(uint16_t rows, uint16_t cols) {
  rows = std::max<uint16_t>(rows, 1);
  cols = std::max<uint16_t>(cols, 1);
  if (uint32_t{rows} * cols > kMaxTerminalCells) rows = static_cast<uint16_t>(kMaxTerminalCells / cols);
  if (rows == rows_ && cols == cols_) return;
  // The grid in use keeps its cursor row on screen: rows above it go first
  // when the screen gets shorter. The other grid keeps its top.
  const uint16_t dropped = cur_.row >= rows ? static_cast<uint16_t>(cur_.row - rows + 1u) : 0;
  Cursor& saved = alt_active_ ? saved_alt_ : saved_main_;
  saved.row = saved.row > dropped ? static_cast<uint16_t>(saved.row - dropped) : 0;
  cur_.row = static_cast<uint16_t>(cur_.row - dropped);
  for (Grid* g : {&main_, &alt_}) {
    Grid fresh;
    fresh.allocate(rows, cols);
    fresh.copy_from(*g, g == &grid() ? dropped : 0);
    fresh.count_work(g->work());
    *g = std::move(fresh);
  }
  const uint16_t old_cols = cols_;
  rows_ = rows;
  cols_ = cols;
  tabs_.resize(cols_, 0);
  if (cols_ > old_cols) reset_tabs(old_cols);
  set_region(0, static_cast<uint16_t>(rows_ - 1));
  for (Cursor* c : {&cur_, &saved_main_, &saved_alt_}) {
    c->row = std::min<uint16_t>(c->row, rows_ - 1);
    c->col = std::min<uint16_t>(c->col, cols_ - 1);
    c->pending_wrap = false;
  }
}

bool Terminal::consistent() const {
  if (rows_ == 0 || cols_ == 0 || uint32_t{rows_} * cols_ > kMaxTerminalCells) return false;
  if (top_ > bottom_ || bottom_ >= rows_ || tabs_.size() != cols_) return false;
  for (const Cursor* c : {&cur_, &saved_main_, &saved_alt_}) {
    if (c->row >= rows_ || c->col >= cols_) return false;
  }
  if (cur_.pending_wrap && (!autowrap_ || cur_.col != cols_ - 1)) return false;
  for (uint32_t c = 0; c < cols_ && tabs_default_; ++c) {
    if (tabs_[c] != ((c % 8 == 0 && c != 0) ? 1 : 0)) return false;
  }
  return main_.consistent(rows_, cols_, top_, bottom_) && alt_.consistent(rows_, cols_, top_, bottom_);
}

Cell Terminal::blank() const {
  Cell c;
  c.bg = cur_.pen.bg;
  return c;
}

}  // namespace vorsa
