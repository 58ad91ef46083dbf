#include "screen/grid.hpp"

#include <algorithm>
#include <cstring>

namespace vorsa {

void Grid::allocate(uint16_t rows, uint16_t cols) {
  cols_ = cols;
  cells_.assign(size_t{rows} * cols, Cell{});
  marks_.assign(size_t{rows} * cols, Marks{});
  underline_.assign(size_t{rows} * cols, Color{});
  order_.resize(rows);
  for (uint32_t r = 0; r < rows; ++r) order_[r] = r;
  top_ = 0;
  bottom_ = static_cast<uint16_t>(rows - 1);
  shift_ = 0;
  in_order_ = true;
  row_state_.assign(rows, row_clear);
  written_.clear();
  written_.reserve(rows);  // each row is listed at most once: never grows while feeding
  work_ += size_t{rows} * cols;
}

void Grid::copy_from(const Grid& old, uint16_t first) {
  const uint16_t keep_cols = std::min(cols_, old.cols_);
  for (uint32_t r = 0; r < rows() && r + first < old.rows(); ++r) {
    const Cell* src = old.line(static_cast<uint16_t>(r + first));
    Cell* dst = line(static_cast<uint16_t>(r));
    std::copy(src, src + keep_cols, dst);
    const Marks* src_marks = old.line_marks(static_cast<uint16_t>(r + first));
    std::copy(src_marks, src_marks + keep_cols, line_marks(static_cast<uint16_t>(r)));
    const Color* src_underline = old.line_underline(static_cast<uint16_t>(r + first));
    std::copy(src_underline, src_underline + keep_cols, line_underline(static_cast<uint16_t>(r)));
    if (keep_cols < old.cols_ && dst[keep_cols - 1].width == 2) {
      dst[keep_cols - 1].ch = 0;
      dst[keep_cols - 1].width = 1;
      dst[keep_cols - 1].mark_count = 0;
    }
    work_ += keep_cols;
  }
}

void Grid::set_region(uint16_t top, uint16_t bottom) {
  if (shift_ != 0) {
    std::rotate(order_.begin() + top_, order_.begin() + top_ + shift_, order_.begin() + bottom_ + 1);
    shift_ = 0;
    work_ += bottom_ - top_ + 1u;
  }
  top_ = top;
  bottom_ = bottom;
}

void Grid::reset_order() {
  if (in_order_) return;
  for (uint32_t r = 0; r < rows(); ++r) order_[r] = r;
  shift_ = 0;
  in_order_ = true;
  work_ += rows();
}

namespace {

bool is_default_blank(const Cell& c) {
  static constexpr Cell kBlank{};
  return std::memcmp(&c, &kBlank, sizeof(Cell)) == 0;
}

}  // namespace

void Grid::fill(const Cell& c) {
  if (is_default_blank(c)) {
    clear_all();
    return;
  }
  std::fill(cells_.begin(), cells_.end(), c);
  written_.clear();
  for (uint32_t r = 0; r < rows(); ++r) {
    written_.push_back(r);
    row_state_[r] = row_written;
  }
  work_ += cells_.size();
}

void Grid::clear_all() {
  for (uint32_t r : written_) {
    if (row_state_[r] == row_written) {
      fill_cells(cells_.data() + size_t{r} * cols_, cols_, Cell{});
      work_ += cols_;
    }
    row_state_[r] = row_clear;
  }
  written_.clear();
}

void Grid::clear(uint16_t row, uint16_t from, uint16_t to, const Cell& blank) {
  to = std::min(to, cols_);
  if (from >= to) return;
  if (from == 0 && to == cols_ && is_default_blank(blank)) {
    // A whole row to default blanks: nothing to do when it is clear, and
    // clear after.
    const uint32_t r = storage_row(row);
    if (row_state_[r] != row_written) return;
    fill_cells(cells_.data() + size_t{r} * cols_, cols_, blank);
    row_state_[r] = row_clear_listed;
    work_ += cols_;
    return;
  }
  split_wide(row, from, to);
  fill_cells(line(row) + from, to - from, blank);
  work_ += to - from;
}

void Grid::scroll_up(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank) {
  if (top > bottom || bottom >= rows()) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  in_order_ = false;
  if (top == top_ && bottom == bottom_) {
    shift_ = (shift_ + n) % height;
  } else {
    // Part of the region (IL, DL) or outside it: move the row numbers.
    set_region(top_, bottom_);
    std::rotate(order_.begin() + top, order_.begin() + top + n, order_.begin() + bottom + 1);
    work_ += height;
  }
  for (uint32_t r = bottom + 1u - n; r <= bottom; ++r) clear(static_cast<uint16_t>(r), 0, cols_, blank);
}

void Grid::scroll_down(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank) {
  if (top > bottom || bottom >= rows()) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  in_order_ = false;
  if (top == top_ && bottom == bottom_) {
    shift_ = (shift_ + height - n) % height;
  } else {
    set_region(top_, bottom_);
    std::rotate(order_.begin() + top, order_.begin() + bottom + 1 - n, order_.begin() + bottom + 1);
    work_ += height;
  }
  for (uint32_t r = top; r < top + n; ++r) clear(static_cast<uint16_t>(r), 0, cols_, blank);
}

void Grid::insert_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank) {
  if (col >= cols_) return;
  n = std::min<uint32_t>(n, cols_ - col);
  const auto keep = static_cast<uint16_t>(cols_ - n);  // cells from here fall off the end
  split_wide(row, col, keep);
  Cell* cells = line(row);
  std::copy_backward(cells + col, cells + keep, cells + cols_);
  Marks* marks = line_marks(row);
  std::copy_backward(marks + col, marks + keep, marks + cols_);
  Color* underline = line_underline(row);
  std::copy_backward(underline + col, underline + keep, underline + cols_);
  fill_cells(cells + col, n, blank);
  work_ += cols_ - col;
}

void Grid::delete_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank) {
  if (col >= cols_) return;
  n = std::min<uint32_t>(n, cols_ - col);
  split_wide(row, col, static_cast<uint16_t>(col + n));
  Cell* cells = line(row);
  std::copy(cells + col + n, cells + cols_, cells + col);
  Marks* marks = line_marks(row);
  std::copy(marks + col + n, marks + cols_, marks + col);
  Color* underline = line_underline(row);
  std::copy(underline + col + n, underline + cols_, underline + col);
  fill_cells(cells + cols_ - n, n, blank);
  work_ += cols_ - col;
}

bool Grid::consistent(uint16_t rows, uint16_t cols, uint16_t top, uint16_t bottom) const {
  if (cols_ != cols || cells_.size() != size_t{rows} * cols || marks_.size() != cells_.size() ||
      underline_.size() != cells_.size() || order_.size() != rows || top_ != top || bottom_ != bottom ||
      shift_ > (bottom - top + 0u)) {
    return false;
  }
  std::vector<bool> seen(rows, false);
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t r = order_[i];
    if (r >= rows || seen[r] || (in_order_ && (r != i || shift_ != 0))) return false;
    seen[r] = true;
  }
  // A row not marked written holds default blanks only, and the list
  // holds each row not marked clear once.
  if (row_state_.size() != rows || written_.size() > rows) return false;
  std::vector<bool> listed(rows, false);
  for (uint32_t r : written_) {
    if (r >= rows || listed[r] || row_state_[r] == row_clear) return false;
    listed[r] = true;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    if (listed[r] != (row_state_[r] != row_clear)) return false;
    if (row_state_[r] == row_written) continue;
    for (uint16_t c = 0; c < cols; ++c) {
      if (!is_default_blank(cells_[size_t{r} * cols + c])) return false;
    }
  }
  for (uint16_t r = 0; r < rows; ++r) {
    const Cell* cells = line(r);
    for (uint16_t c = 0; c < cols; ++c) {
      const uint8_t w = cells[c].width;
      if (w > 2 || cells[c].mark_count > Cell::kMaxMarks) return false;
      if (w == 0 && (c == 0 || cells[c - 1].width != 2)) return false;
      if (w == 2 && (c + 1 >= cols || cells[c + 1].width != 0)) return false;
    }
  }
  return true;
}

}  // namespace vorsa
