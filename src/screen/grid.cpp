/*
 * Does the row and cell operations of a screen with as little writing as the stored contents
 * allow. A visible row is turned into a storage row through shift_ and order_, and that row's
 * RowInfo then decides how many cells need work. Scrolls first renumber rows and then clear the
 * ones that came in, so the clearing sees the new positions. A row's state, listed_, uniform_rows_
 * and filled_rows_ describe the same facts and have to change together; consistent() recounts them
 * from the cells.
 */
#include "screen/grid.hpp"

#include <algorithm>
#include <cstring>

namespace vorsa {

namespace {

// Compares raw bytes, so any padding in Cell would count as well as its fields.
bool same_cell(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }

bool is_default_blank(const Cell& c) {
  static constexpr Cell kBlank{};
  return same_cell(c, kBlank);
}

}  // namespace

void Grid::allocate(uint16_t rows, uint16_t cols) {
  cols_ = cols;
  cells_.assign(size_t{rows} * cols, Cell{});
  marks_.assign(size_t{rows} * cols, Marks{});
  underline_.assign(size_t{rows} * cols, Color{});
  order_.resize(rows);
  position_.resize(rows);
  for (uint32_t r = 0; r < rows; ++r) order_[r] = position_[r] = r;
  top_ = 0;
  // Needs at least one row, or the subtraction wraps.
  bottom_ = static_cast<uint16_t>(rows - 1);
  shift_ = 0;
  in_order_ = true;
  rows_.assign(rows, RowInfo{});
  listed_.clear();
  listed_.reserve(rows);  // each row is listed at most once: never grows while feeding
  uniform_ = Cell{};
  uniform_rows_ = 0;
  filled_rows_ = 0;
  work_ += size_t{rows} * cols;
}

void Grid::copy_from(const Grid& old, uint16_t first) {
  const uint16_t keep_cols = std::min(cols_, old.cols_);
  for (uint32_t r = 0; r < rows() && r + first < old.rows(); ++r) {
    const auto from = static_cast<uint16_t>(r + first);
    const RowInfo& info = old.rows_[old.storage_row(from)];
    // Clear rows are skipped, not written, so the destination must already hold default blanks, as
    // allocate() leaves it.
    if (info.state == row_clear || info.state == row_clear_listed) continue;
    const Cell* src = old.line(from);
    Cell* dst = line(static_cast<uint16_t>(r), keep_cols);
    std::copy(src, src + keep_cols, dst);
    const Marks* src_marks = old.line_marks(from);
    std::copy(src_marks, src_marks + keep_cols, line_marks(static_cast<uint16_t>(r)));
    const Color* src_underline = old.line_underline(from);
    std::copy(src_underline, src_underline + keep_cols, line_underline(static_cast<uint16_t>(r)));
    // Cutting 80 columns to 79 can leave the left half of a pair in column 78 with its right half
    // gone; it becomes a blank of width 1 and keeps its style.
    if (keep_cols < old.cols_ && dst[keep_cols - 1].width == 2) {
      dst[keep_cols - 1].ch = 0;
      dst[keep_cols - 1].width = 1;
      dst[keep_cols - 1].mark_count = 0;
    }
    work_ += keep_cols;
  }
}

// The arguments index order_ before the ring turn is applied, so a partial scroll folds the turn
// in first. Only positions in [first, last) change, so position_ is mended just there.
void Grid::rotate(uint32_t first, uint32_t middle, uint32_t last) {
  std::rotate(order_.begin() + first, order_.begin() + middle, order_.begin() + last);
  for (uint32_t p = first; p < last; ++p) position_[order_[p]] = p;
  in_order_ = false;
  work_ += last - first;
}

uint16_t Grid::visible_row(uint32_t r) const {
  const uint32_t p = position_[r];
  if (shift_ == 0 || p < top_ || p > bottom_) return static_cast<uint16_t>(p);
  const uint32_t height = bottom_ - top_ + 1u;
  // Undoes storage_row(). With region 0 to 4 and shift_ 2, index 3 is visible row 1, and index 1
  // wraps to 1 + 5 - 2 = row 4.
  return static_cast<uint16_t>(p >= top_ + shift_ ? p - shift_ : p + height - shift_);
}

void Grid::set_region(uint16_t top, uint16_t bottom) {
  // The turn belongs to the old region, so it is folded in before top_ and bottom_ change. With
  // region 0 to 4 and shift_ 2, order 0 1 2 3 4 becomes 2 3 4 0 1 and the picture stays the same.
  if (shift_ != 0) {
    rotate(top_, top_ + shift_, bottom_ + 1u);
    shift_ = 0;
  }
  top_ = top;
  bottom_ = bottom;
}

// Cells stay in their storage rows, so rows with differing contents change places on the screen.
void Grid::reset_order() {
  if (in_order_) return;
  for (uint32_t r = 0; r < rows(); ++r) order_[r] = position_[r] = r;
  shift_ = 0;
  in_order_ = true;
  work_ += rows();
}

void Grid::forget_uniform() {
  for (uint32_t r : listed_) {
    // The extent is the full width because a uniform row has no default blank tail. Both states
    // count as filled, so filled_rows_ and listed_ stay as they are.
    if (rows_[r].state == row_uniform) rows_[r] = {row_written, cols_};
  }
  uniform_rows_ = 0;
}

void Grid::fill(const Cell& c) {
  if (is_default_blank(c)) {
    clear_listed(0, static_cast<uint16_t>(rows() - 1));
    return;
  }
  if (uniform_rows_ == rows() && same_cell(c, uniform_)) return;
  for (uint32_t r = 0; r < rows(); ++r) clear_row(r, c);
  work_ += rows();
}

// Takes a storage row, not a visible one.
void Grid::clear_row(uint32_t r, const Cell& blank) {
  RowInfo& info = rows_[r];
  if (is_default_blank(blank)) {
    if (info.state == row_clear || info.state == row_clear_listed) return;
    const uint16_t n = info.state == row_written ? info.extent : cols_;
    fill_cells(storage_line(r), n, blank);
    work_ += n;
    if (info.state == row_uniform) --uniform_rows_;
    --filled_rows_;
    // Stays listed, since removal would need a search of listed_; touch() then knows not to list
    // it twice, and clear_listed() drops it later.
    info = {row_clear_listed, 0};
    return;
  }
  if (!same_cell(blank, uniform_)) {
    // There is one uniform_ for the grid, so rows holding the old blank must be demoted before it
    // changes. This row may be among them, and it then gets past the check below and is refilled.
    forget_uniform();
    uniform_ = blank;
  }
  if (info.state == row_uniform) return;
  fill_cells(storage_line(r), cols_, blank);
  work_ += cols_;
  if (info.state == row_clear) listed_.push_back(r);
  if (info.state != row_written) ++filled_rows_;
  info = {row_uniform, cols_};
  ++uniform_rows_;
}

// Fewer rows hold anything than are to be cleared: clears the listed ones
// in [first, last] to default blanks, and drops every clear one from the
// list on the way (each was listed once, so this costs nothing over time).
void Grid::clear_listed(uint16_t first, uint16_t last) {
  work_ += listed_.size();
  size_t kept = 0;
  // Compacts the list in place: kept never passes the read position, and clear_row() with a
  // default blank adds nothing to listed_, so the loop stays valid.
  for (uint32_t r : listed_) {
    if (rows_[r].state != row_clear_listed) {
      // The list holds storage rows while the range is in visible ones.
      const uint16_t row = visible_row(r);
      if (row < first || row > last) {
        listed_[kept++] = r;
        continue;
      }
      clear_row(r, Cell{});
    }
    rows_[r] = {row_clear, 0};
  }
  listed_.resize(kept);
}

void Grid::clear_rows(uint16_t first, uint16_t last, const Cell& blank) {
  if (first > last || last >= rows()) return;
  if (uniform_rows_ == rows() && same_cell(blank, uniform_)) return;  // every row is that blank already
  if (first == 0 && last == rows() - 1u) {
    fill(blank);  // the whole screen
    return;
  }
  // With 3 filled rows and 20 to clear, walking the list beats visiting the range.
  if (is_default_blank(blank) && filled_rows_ <= last - first + 1u) {
    clear_listed(first, last);
    return;
  }
  for (uint32_t row = first; row <= last; ++row) clear_row(storage_row(static_cast<uint16_t>(row)), blank);
  work_ += last - first + 1u;
}

void Grid::clear(uint16_t row, uint16_t from, uint16_t to, const Cell& blank) {
  to = std::min(to, cols_);
  if (from >= to) return;
  const uint32_t r = storage_row(row);
  // Whole rows go through clear_row() so that they can become clear or uniform again; a partial
  // clear leaves the row written.
  if (from == 0 && to == cols_) {
    clear_row(r, blank);
    return;
  }
  RowInfo& info = rows_[r];
  const bool plain = is_default_blank(blank);
  if (plain && (info.state == row_clear || info.state == row_clear_listed)) return;
  if (plain && info.state == row_written) {
    if (from >= info.extent) return;  // default blanks there already
    to = std::min(to, info.extent);
  }
  // Must precede the fill, which would overwrite the zero width that reveals a cut pair.
  split_wide(row, from, to);
  touch(r, to);
  fill_cells(storage_line(r) + from, to - from, blank);
  work_ += to - from;
  // Erasing columns 10 to 79 of a row with extent 40 clears only 10 to 39, and the extent drops to
  // 10. A clear ending short of the extent cannot lower it, as cells after it may be in use.
  if (plain && to >= info.extent) info.extent = from;
}

void Grid::scroll_up(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank) {
  if (top > bottom || bottom >= rows()) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  if (top == top_ && bottom == bottom_) {
    // With height 24 and shift_ 0, scrolling by 1 makes visible row 23 read the old top row, which
    // is cleared below for reuse.
    shift_ = (shift_ + n) % height;
    in_order_ = false;
  } else {
    // Part of the region (IL, DL) or outside it: move the row numbers.
    set_region(top_, bottom_);
    rotate(top, top + n, bottom + 1u);
  }
  // The rows coming in still hold what scrolled off; n is at most the height, so the range starts
  // no higher than top.
  clear_rows(static_cast<uint16_t>(bottom + 1u - n), bottom, blank);
}

void Grid::scroll_down(uint16_t top, uint16_t bottom, uint32_t n, const Cell& blank) {
  if (top > bottom || bottom >= rows()) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  if (top == top_ && bottom == bottom_) {
    // Adding height first keeps the unsigned subtraction from wrapping: height 24, shift_ 0 and n
    // 1 give 23.
    shift_ = (shift_ + height - n) % height;
    in_order_ = false;
  } else {
    set_region(top_, bottom_);
    // Brings the last n rows to the front: rows 5 to 9 with n 2 become 8 9 5 6 7.
    rotate(top, bottom + 1u - n, bottom + 1u);
  }
  clear_rows(top, static_cast<uint16_t>(top + n - 1), blank);
}

// Shifting the cells of a row from `col` on, with `plain` (default) blanks
// coming in, changes nothing when they are all default blanks already.
bool Grid::blank_from(uint32_t r, uint16_t col, bool plain) const {
  const RowInfo& info = rows_[r];
  return plain && (info.state == row_clear || info.state == row_clear_listed ||
                   (info.state == row_written && info.extent <= col));
}

// Source and destination may overlap, hence memmove. The extent is left alone, so callers call
// touch() for the columns they reach.
void Grid::move_cells(uint32_t r, uint32_t first, uint32_t last, uint32_t to) {
  if (last <= first) return;
  const size_t base = size_t{r} * cols_;
  const size_t n = last - first;
  std::memmove(static_cast<void*>(&cells_[base + to]), &cells_[base + first], n * sizeof(Cell));
  std::memmove(static_cast<void*>(&marks_[base + to]), &marks_[base + first], n * sizeof(Marks));
  std::memmove(static_cast<void*>(&underline_[base + to]), &underline_[base + first], n * sizeof(Color));
}

void Grid::insert_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank) {
  if (col >= cols_) return;
  n = std::min<uint32_t>(n, cols_ - col);
  const uint32_t r = storage_row(row);
  const bool plain = is_default_blank(blank);
  if (blank_from(r, col, plain)) return;
  const auto keep = static_cast<uint16_t>(cols_ - n);  // cells from here fall off the end
  // A pair across col would be pulled apart by the shift, and one across keep would lose its right
  // half at the row's end.
  split_wide(row, col, keep);
  // Cells from the extent on are default blanks: only those before it move.
  const uint16_t extent = rows_[r].state == row_written ? rows_[r].extent : cols_;
  // With 80 columns, extent 20, col 10 and n 3, end is 20: cells 10 to 19 move to 13 to 22 and the
  // extent becomes 23. An extent before col moves nothing.
  const auto end = std::min(keep, std::max(extent, col));
  touch(r, static_cast<uint16_t>(plain ? end + n : cols_));
  move_cells(r, col, end, col + n);
  fill_cells(storage_line(r) + col, n, blank);
  work_ += end - col + n;
}

void Grid::delete_cells(uint16_t row, uint16_t col, uint32_t n, const Cell& blank) {
  if (col >= cols_) return;
  n = std::min<uint32_t>(n, cols_ - col);
  const uint32_t r = storage_row(row);
  const bool plain = is_default_blank(blank);
  if (blank_from(r, col, plain)) return;
  // Either edge of the deleted span may cut a pair, whose remaining half would otherwise survive
  // alone.
  split_wide(row, col, static_cast<uint16_t>(col + n));
  // With default blanks coming in, cells from the extent on stay default
  // blanks: only those before it move. Other blanks fill the row's end.
  const uint16_t extent = rows_[r].state == row_written && plain ? rows_[r].extent : cols_;
  // With extent 20, col 10 and n 3, cells 13 to 19 move to 10 and 17 to 19 are blanked. With
  // extent 11, end is 13, so nothing moves and 10 to 12 are blanked.
  const uint32_t end = std::max<uint32_t>(extent, col + n);
  // The extent may stay larger than needed, as it is only an upper bound on the cells in use.
  touch(r, plain ? extent : cols_);
  move_cells(r, col + n, end, col);
  fill_cells(storage_line(r) + end - n, n, blank);
  work_ += end - col;
}

bool Grid::consistent(uint16_t rows, uint16_t cols, uint16_t top, uint16_t bottom) const {
  if (cols_ != cols || cells_.size() != size_t{rows} * cols || marks_.size() != cells_.size() ||
      underline_.size() != cells_.size() || order_.size() != rows || position_.size() != rows || top_ != top ||
      bottom_ != bottom || shift_ > (bottom - top + 0u)) {
    return false;
  }
  std::vector<bool> seen(rows, false);
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t r = order_[i];
    // Together these prove order_ a permutation with position_ as its inverse.
    if (r >= rows || seen[r] || position_[r] != i || (in_order_ && (r != i || shift_ != 0))) return false;
    seen[r] = true;
  }
  for (uint32_t row = 0; row < rows; ++row) {
    if (visible_row(storage_row(static_cast<uint16_t>(row))) != row) return false;
  }
  // What each row is known to hold, and the list of the rows not clear.
  if (rows_.size() != rows || listed_.size() > rows) return false;
  uint32_t uniform = 0;
  uint32_t filled = 0;
  for (const RowInfo& info : rows_) {
    uniform += info.state == row_uniform;
    filled += info.state == row_uniform || info.state == row_written;
  }
  if (uniform != uniform_rows_ || filled != filled_rows_) return false;
  std::vector<bool> listed(rows, false);
  for (uint32_t r : listed_) {
    if (r >= rows || listed[r] || rows_[r].state == row_clear) return false;
    listed[r] = true;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const RowInfo& info = rows_[r];
    // A row is listed exactly when it is not row_clear.
    if (listed[r] != (info.state != row_clear) || info.extent > cols) return false;
    const Cell* cells = cells_.data() + size_t{r} * cols;
    for (uint16_t c = 0; c < cols; ++c) {
      // Cells before a written row's extent may hold anything, default blanks included.
      const bool ok = info.state == row_uniform   ? same_cell(cells[c], uniform_)
                      : info.state == row_written ? c < info.extent || is_default_blank(cells[c])
                                                  : is_default_blank(cells[c]);
      if (!ok) return false;
    }
  }
  for (uint16_t r = 0; r < rows; ++r) {
    const Cell* cells = line(r);
    for (uint16_t c = 0; c < cols; ++c) {
      const uint8_t w = cells[c].width;
      if (w > 2 || cells[c].mark_count > Cell::kMaxMarks) return false;
      // Width 0 is valid only right after width 2, and the next check demands the reverse, so
      // neither half can stand alone.
      if (w == 0 && (c == 0 || cells[c - 1].width != 2)) return false;
      if (w == 2 && (c + 1 >= cols || cells[c + 1].width != 0)) return false;
    }
  }
  return true;
}

}  // namespace vorsa
