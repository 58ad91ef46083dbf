// The cells of one screen (the emulator has a primary and an alternate
// one) and the row operations on them. Every operation clamps its
// arguments; none allocates.
#pragma once

#include <cstdint>
#include <vector>

#include "screen/cell.hpp"

namespace vorsa {

// Rows are reached through `order`, so scrolling moves row numbers, not
// cells. Inside the scroll region [top, bottom] the order is also read as
// a ring turned by `shift`: scrolling the whole region is then O(1) plus
// clearing the new rows, whatever its height.
//
// The grid also knows which rows may hold anything but default blanks
// (every row handed out for writing counts), so that clearing what is
// clear already costs nothing: a flood of full resets or screen switches
// does work only for the rows written in between.
class Grid {
 public:
  void allocate(uint16_t rows, uint16_t cols);
  // Takes the rows of `old` from its row `first` on, each cut to the
  // columns that fit; a wide character cut in half at the right edge goes.
  void copy_from(const Grid& old, uint16_t first);

  uint16_t rows() const { return static_cast<uint16_t>(order_.size()); }
  uint16_t cols() const { return cols_; }

  // A row for writing. Its marks and underline colours are written only
  // with its cells, so only this marks the row written.
  Cell* line(uint16_t row) {
    const uint32_t r = storage_row(row);
    touch(r);
    return cells_.data() + size_t{r} * cols_;
  }
  const Cell* line(uint16_t row) const { return cells_.data() + size_t{storage_row(row)} * cols_; }
  Marks* line_marks(uint16_t row) { return marks_.data() + size_t{storage_row(row)} * cols_; }
  const Marks* line_marks(uint16_t row) const { return marks_.data() + size_t{storage_row(row)} * cols_; }
  // Underline colours, valid where a cell has attr_underline_color.
  Color* line_underline(uint16_t row) { return underline_.data() + size_t{storage_row(row)} * cols_; }
  const Color* line_underline(uint16_t row) const {
    return underline_.data() + size_t{storage_row(row)} * cols_;
  }

  // The whole style of a cell, its underline colour included.
  Style style(uint16_t row, uint16_t col) const {
    const Cell& c = line(row)[col];
    Style s = c.style();
    if (c.attrs & attr_underline_color) s.ul = line_underline(row)[col];
    return s;
  }

  // Folds the ring turn into the order and takes the new region.
  void set_region(uint16_t top, uint16_t bottom);
  // Rows back in storage order, the ring unturned.
  void reset_order();
  // Every cell.
  void fill(const Cell& c);
  // Every cell to the default blank, touching only the rows written since
  // they were last clear.
  void clear_all();

  // Ensures no wide character straddles the edges of [from, to) of a row:
  // a pair cut by either edge is blanked as a whole.
  [[gnu::always_inline]] void split_wide(uint16_t row, uint16_t from, uint16_t to) {
    Cell* cells = line(row);
    for (uint16_t edge : {from, to}) {
      if (edge == 0 || edge >= cols_ || cells[edge].width != 0) continue;
      for (Cell* c : {&cells[edge - 1], &cells[edge]}) {
        c->ch = 0;
        c->width = 1;
        c->mark_count = 0;
      }
    }
  }
  // Sets [from, to) of a row to `blank`.
  void clear(uint16_t row, uint16_t from, uint16_t to, const Cell& blank);
  // Moves rows [top, bottom] up (or down) by n, clearing the rows that
  // come in.
  void scroll_up(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank);
  void scroll_down(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank);
  // Shifts the cells from `col` on right by n (the last n fall off the
  // end) and blanks the n opened; or left by n, blanking the n at the end.
  void insert_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank);
  void delete_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank);

  // Checks the sizes, the order, the region and the wide-character pairs
  // (walks every cell).
  bool consistent(uint16_t rows, uint16_t cols, uint16_t top, uint16_t bottom) const;

  // The work done: cells written, cleared or moved, and row numbers moved.
  // Operations count their own; a caller writing through line() counts
  // what it wrote.
  uint64_t work() const { return work_; }
  void count_work(uint64_t n) { work_ += n; }

 private:
  enum RowState : uint8_t {
    row_clear,         // default blanks only, not in written_
    row_written,       // may hold anything, in written_
    row_clear_listed,  // default blanks only, still in written_
  };

  void touch(uint32_t storage) {
    uint8_t& state = row_state_[storage];
    if (state == row_written) return;
    if (state == row_clear) written_.push_back(storage);
    state = row_written;
  }

  uint32_t storage_row(uint16_t row) const {
    uint32_t r = row;
    if (shift_ != 0 && row >= top_ && row <= bottom_) {
      r += shift_;
      if (r > bottom_) r -= bottom_ - top_ + 1u;
    }
    return order_[r];
  }

  std::vector<Cell> cells_;       // rows * cols, in storage order
  std::vector<Marks> marks_;      // parallel to cells
  std::vector<Color> underline_;  // parallel to cells
  std::vector<uint32_t> order_;   // visible row -> storage row (before the ring)
  uint16_t cols_ = 0;
  uint16_t top_ = 0;  // the region, as the terminal's
  uint16_t bottom_ = 0;
  uint32_t shift_ = 0;              // ring turn inside the region, < its height
  bool in_order_ = true;            // order_ is the identity and shift_ 0
  std::vector<uint8_t> row_state_;  // RowState by storage row
  std::vector<uint32_t> written_;   // storage rows that were written, capacity rows
  uint64_t work_ = 0;
};

}  // namespace vorsa
