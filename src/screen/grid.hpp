// The cells of one screen (the emulator has a primary and an alternate
// one) and the row operations on them. Every operation clamps its
// arguments; none allocates.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "screen/cell.hpp"

namespace vorsa {

// Rows are reached through `order`, so scrolling moves row numbers, not
// cells. Inside the scroll region [top, bottom] the order is also read as
// a ring turned by `shift`: scrolling the whole region is then O(1) plus
// clearing the new rows, whatever its height.
//
// The grid also keeps, for each row, what it may hold: default blanks only
// (clear), one blank everywhere (uniform: an erase with a background
// colour, or DECALN's 'E'), or anything up to a column (written; every
// cell from `extent` on is a default blank). Clearing what is clear costs
// nothing and clearing a written row costs its extent, and the written and
// uniform rows are listed: a flood of resets, screen switches, erases or
// scrolls does work only for the cells written in between.
class Grid {
 public:
  void allocate(uint16_t rows, uint16_t cols);
  // Takes the rows of `old` from its row `first` on, each cut to the
  // columns that fit; a wide character cut in half at the right edge goes.
  void copy_from(const Grid& old, uint16_t first);

  uint16_t rows() const { return static_cast<uint16_t>(order_.size()); }
  uint16_t cols() const { return cols_; }

  // A row for writing its cells before `end` (and their marks and
  // underline colours; cells from `end` on only to read).
  [[gnu::always_inline]] Cell* line(uint16_t row, uint16_t end) {
    const uint32_t r = storage_row(row);
    touch(r, end);
    return cells_.data() + size_t{r} * cols_;
  }
  const Cell* line(uint16_t row) const { return cells_.data() + size_t{storage_row(row)} * cols_; }
  Marks* line_marks(uint16_t row) { return marks_.data() + size_t{storage_row(row)} * cols_; }
  const Marks* line_marks(uint16_t row) const { return marks_.data() + size_t{storage_row(row)} * cols_; }
  // Underline colours, valid where a cell has attr_underline_color.
  Color* line_underline(uint16_t row) { return underline_.data() + size_t{storage_row(row)} * cols_; }
  const Color* line_underline(uint16_t row) const { return underline_.data() + size_t{storage_row(row)} * cols_; }

  // The whole style of a cell, its underline colour included.
  Style style(uint16_t row, uint16_t col) const { return full_style(line(row)[col], line_underline(row)[col]); }

  // Folds the ring turn into the order and takes the new region.
  void set_region(uint16_t top, uint16_t bottom);
  // Rows back in storage order, the ring unturned.
  void reset_order();
  // Every cell to `c`, which has no marks and no underline colour.
  void fill(const Cell& c);
  // Every cell to the default blank.
  void clear_all() { clear_rows(0, static_cast<uint16_t>(rows() - 1), Cell{}); }

  // Ensures no wide character straddles the edges of [from, to) of a row:
  // a pair cut by either edge is blanked as a whole.
  [[gnu::always_inline]] void split_wide(uint16_t row, uint16_t from, uint16_t to) {
    Cell* cells = cells_.data() + size_t{storage_row(row)} * cols_;
    for (uint16_t edge : {from, to}) {
      if (edge == 0 || edge >= cols_ || cells[edge].width != 0) continue;
      for (Cell* c : {&cells[edge - 1], &cells[edge]}) {
        c->ch = 0;
        c->width = 1;
        c->mark_count = 0;
      }
    }
  }
  // Sets [from, to) of a row to `blank` (which has no underline colour).
  void clear(uint16_t row, uint16_t from, uint16_t to, const Cell& blank);
  // Sets the whole rows [first, last] to `blank`.
  void clear_rows(uint16_t first, uint16_t last, const Cell& blank);
  // Moves rows [top, bottom] up (or down) by n, clearing the rows that
  // come in.
  void scroll_up(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank);
  void scroll_down(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank);
  // Shifts the cells from `col` on right by n (the last n fall off the
  // end) and blanks the n opened; or left by n, blanking the n at the end.
  void insert_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank);
  void delete_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank);

  // Checks the sizes, the order, the region, the wide-character pairs and
  // what each row is known to hold (walks every cell).
  bool consistent(uint16_t rows, uint16_t cols, uint16_t top, uint16_t bottom) const;

  // The work done: cells written, cleared or moved, and rows moved or
  // looked at.
  // Operations count their own; a caller writing through line() counts
  // what it wrote.
  uint64_t work() const { return work_; }
  void count_work(uint64_t n) { work_ += n; }

 private:
  enum RowState : uint8_t {
    row_clear,         // default blanks only, not listed
    row_clear_listed,  // default blanks only, still listed
    row_uniform,       // uniform_ everywhere, listed
    row_written,       // default blanks from extent on, listed
  };
  struct RowInfo {
    uint8_t state = row_clear;
    uint16_t extent = 0;
  };

  [[gnu::always_inline]] void touch(uint32_t r, uint16_t to) {
    RowInfo& info = rows_[r];
    if (info.state == row_written) {
      if (to > info.extent) info.extent = to;
      return;
    }
    if (info.state == row_clear) listed_.push_back(r);
    if (info.state == row_uniform) {
      --uniform_rows_;
    } else {
      ++filled_rows_;
    }
    info.extent = info.state == row_uniform ? cols_ : to;
    info.state = row_written;
  }

  uint32_t storage_row(uint16_t row) const {
    uint32_t r = row;
    if (shift_ != 0 && row >= top_ && row <= bottom_) {
      r += shift_;
      if (r > bottom_) r -= bottom_ - top_ + 1u;
    }
    return order_[r];
  }
  // The visible row of a storage row.
  uint16_t visible_row(uint32_t r) const;
  Cell* storage_line(uint32_t r) { return cells_.data() + size_t{r} * cols_; }
  // Rotates order_[first, last) to start at `middle`, keeping position_.
  void rotate(uint32_t first, uint32_t middle, uint32_t last);
  bool blank_from(uint32_t r, uint16_t col, bool plain) const;
  // Moves the cells [first, last) of a storage row, with their marks and
  // underline colours, to start at `to`.
  void move_cells(uint32_t r, uint32_t first, uint32_t last, uint32_t to);
  // A whole storage row to `blank`.
  void clear_row(uint32_t r, const Cell& blank);
  void clear_listed(uint16_t first, uint16_t last);
  // The uniform rows become written ones, before uniform_ changes.
  void forget_uniform();

  std::vector<Cell> cells_;         // rows * cols, in storage order
  std::vector<Marks> marks_;        // parallel to cells
  std::vector<Color> underline_;    // parallel to cells
  std::vector<uint32_t> order_;     // visible row -> storage row (before the ring)
  std::vector<uint32_t> position_;  // storage row -> its index in order_
  uint16_t cols_ = 0;
  uint16_t top_ = 0;  // the region, as the terminal's
  uint16_t bottom_ = 0;
  uint32_t shift_ = 0;            // ring turn inside the region, < its height
  bool in_order_ = true;          // order_ is the identity and shift_ 0
  std::vector<RowInfo> rows_;     // by storage row
  std::vector<uint32_t> listed_;  // the storage rows not row_clear, capacity rows
  Cell uniform_;                  // the blank of the uniform rows
  uint32_t uniform_rows_ = 0;     // how many there are
  uint32_t filled_rows_ = 0;      // rows uniform or written
  uint64_t work_ = 0;
};

}  // namespace vorsa
