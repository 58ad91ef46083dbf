// What the controls do to the cursor and the grids: moves, erases,
// insertions and deletions, scrolling, tab stops, saved cursors, screen
// switches, the scroll region and the resets. Every argument is clamped.
#include <algorithm>
#include <cstring>

#include "screen/terminal.hpp"

namespace vorsa {

void Terminal::clear_cells(uint16_t row, uint16_t from, uint16_t to) { grid().clear(row, from, to, blank()); }

void Terminal::scroll_up(uint16_t top, uint16_t bottom, uint32_t n) { grid().scroll_up(top, bottom, n, blank()); }

void Terminal::scroll_down(uint16_t top, uint16_t bottom, uint32_t n) { grid().scroll_down(top, bottom, n, blank()); }

void Terminal::index() {
  cur_.pending_wrap = waits_past_last();
  if (cur_.row == bottom_) {
    scroll_up(top_, bottom_, 1);
  } else if (cur_.row < rows_ - 1) {
    ++cur_.row;
  }
}

void Terminal::reverse_index() {
  cur_.pending_wrap = waits_past_last();
  if (cur_.row == top_) {
    scroll_down(top_, bottom_, 1);
  } else if (cur_.row > 0) {
    --cur_.row;
  }
}

void Terminal::carriage_return() {
  cur_.col = 0;
  cur_.pending_wrap = false;
}

// Absolute move; the row is relative to the region in origin mode.
void Terminal::move_to(int row, int col) {
  int lo = 0;
  int hi = rows_ - 1;
  if (cur_.origin) {
    row += top_;
    lo = top_;
    hi = bottom_;
  }
  cur_.row = static_cast<uint16_t>(std::clamp(row, lo, hi));
  cur_.col = static_cast<uint16_t>(std::clamp(col, 0, cols_ - 1));
  cur_.pending_wrap = false;
}

void Terminal::move_to_col(int col) {
  cur_.col = static_cast<uint16_t>(std::clamp(col, 0, cols_ - 1));
  cur_.pending_wrap = false;
}

// Up or down, stopping at the region's edge when starting inside it.
void Terminal::move_rows(int delta) {
  int lo = 0;
  int hi = rows_ - 1;
  if (delta < 0 && cur_.row >= top_) lo = top_;
  if (delta > 0 && cur_.row <= bottom_) hi = bottom_;
  cur_.row = static_cast<uint16_t>(std::clamp(cur_.row + delta, lo, hi));
  cur_.pending_wrap = false;
}

void Terminal::erase_display(uint32_t mode) {
  const auto last = static_cast<uint16_t>(rows_ - 1);
  if (waits_past_last() && mode <= 2) {
    // Past the last column, the cursor's row is cleared whole or not at all.
    if (mode != 1 && cur_.row < last) grid().clear_rows(static_cast<uint16_t>(cur_.row + 1), last, blank());
    if (mode != 0) grid().clear_rows(0, cur_.row, blank());
    return;
  }
  cur_.pending_wrap = false;
  switch (mode) {
    case 0:
      clear_cells(cur_.row, cur_.col, cols_);
      if (cur_.row < last) grid().clear_rows(static_cast<uint16_t>(cur_.row + 1), last, blank());
      break;
    case 1:
      if (cur_.row > 0) grid().clear_rows(0, static_cast<uint16_t>(cur_.row - 1), blank());
      clear_cells(cur_.row, 0, static_cast<uint16_t>(cur_.col + 1));
      break;
    case 2:
      grid().clear_rows(0, last, blank());  // only the rows that hold anything else
      break;
    default:
      break;  // 3 erases saved lines, and we keep none
  }
}

void Terminal::erase_line(uint32_t mode) {
  if (waits_past_last()) {
    if (mode == 1 || mode == 2) clear_cells(cur_.row, 0, cols_);
    return;
  }
  cur_.pending_wrap = false;
  switch (mode) {
    case 0:
      clear_cells(cur_.row, cur_.col, cols_);
      break;
    case 1:
      clear_cells(cur_.row, 0, static_cast<uint16_t>(cur_.col + 1));
      break;
    case 2:
      clear_cells(cur_.row, 0, cols_);
      break;
    default:
      break;
  }
}

void Terminal::erase_chars(uint32_t n) {
  if (waits_past_last()) return;
  cur_.pending_wrap = false;
  const uint32_t end = std::min<uint32_t>(cur_.col + n, cols_);
  clear_cells(cur_.row, cur_.col, static_cast<uint16_t>(end));
}

void Terminal::insert_cells(uint32_t n) {
  if (waits_past_last()) return;
  cur_.pending_wrap = false;
  grid().insert_cells(cur_.row, cur_.col, n, blank());
}

void Terminal::delete_cells(uint32_t n) {
  if (waits_past_last()) return;
  cur_.pending_wrap = false;
  grid().delete_cells(cur_.row, cur_.col, n, blank());
}

void Terminal::insert_lines(uint32_t n) {
  if (cur_.row < top_ || cur_.row > bottom_) return;
  scroll_down(cur_.row, bottom_, n);
  carriage_return();
}

void Terminal::delete_lines(uint32_t n) {
  if (cur_.row < top_ || cur_.row > bottom_) return;
  scroll_up(cur_.row, bottom_, n);
  carriage_return();
}

// A cursor waiting to wrap is on the last column already, and stays
// waiting, as in xterm (DEC STD 070 ends the wait).
void Terminal::tab_forward(uint32_t n) {
  // The stops are found with memchr: with none set, a tab is one search of
  // the row, not a step per column.
  const uint8_t* const tabs = tabs_.data();
  for (uint32_t c = cur_.col + 1u; c < cols_ && n > 0; --n) {
    const void* stop = std::memchr(tabs + c, 1, cols_ - c);
    if (stop == nullptr) break;
    const auto at = static_cast<uint32_t>(static_cast<const uint8_t*>(stop) - tabs);
    if (n == 1) {
      cur_.col = static_cast<uint16_t>(at);
      return;
    }
    c = at + 1;
  }
  cur_.col = static_cast<uint16_t>(cols_ - 1);
}

void Terminal::tab_backward(uint32_t n) {
  cur_.pending_wrap = false;
  const uint8_t* const tabs = tabs_.data();
  for (uint32_t c = cur_.col; c > 1 && n > 0; --n) {
    // Column 0 is never a stop that counts: the search is of [1, c).
    const void* stop = memrchr(tabs + 1, 1, c - 1);
    if (stop == nullptr) break;
    const auto at = static_cast<uint32_t>(static_cast<const uint8_t*>(stop) - tabs);
    if (n == 1) {
      cur_.col = static_cast<uint16_t>(at);
      return;
    }
    c = at;
  }
  cur_.col = 0;
}

void Terminal::clear_tabs(uint32_t mode) {
  if (mode == 0) {
    tabs_[cur_.col] = 0;
    tabs_default_ = false;
  } else if (mode == 3) {
    std::fill(tabs_.begin(), tabs_.end(), 0);
    tabs_default_ = false;
  }
}

// A restored cursor never waits to wrap, as in xterm (DEC STD 070 saves
// and restores the wait), so it is not saved.
void Terminal::save_cursor() {
  Cursor& saved = alt_active_ ? saved_alt_ : saved_main_;
  saved = cur_;
  saved.pending_wrap = false;
}

void Terminal::restore_cursor(const Cursor* saved) {
  restored_ = true;
  cur_ = saved != nullptr ? *saved : alt_active_ ? saved_alt_ : saved_main_;
  cur_.row = std::min<uint16_t>(cur_.row, rows_ - 1);
  cur_.col = std::min<uint16_t>(cur_.col, cols_ - 1);
}

void Terminal::switch_screen(bool alt) {
  alt_active_ = alt;
  ++screen_switches_;
}

// DECSTBM: a region of at least two rows, then the cursor home.
void Terminal::set_margins() {
  const uint32_t top = seq_.param(0, 1);
  const uint32_t bottom = std::min<uint32_t>(seq_.param(1, rows_), rows_);
  if (top < bottom) {
    if (top == 1 && bottom == rows_) {
      reset_region();
    } else {
      set_region(static_cast<uint16_t>(top - 1), static_cast<uint16_t>(bottom - 1));
    }
    move_to(0, 0);
  }
}

// DECALN: fill the screen with 'E'.
void Terminal::screen_alignment() {
  reset_region();
  Cell e;
  e.ch = 'E';
  grid().fill(e);
  if (!lax_) cur_.origin = false;
  move_to(0, 0);
}

void Terminal::full_reset() {
  // Only what was written since the last reset is cleared: a flood of
  // resets costs little.
  for (Grid* g : {&main_, &alt_}) {
    g->clear_all();
    g->reset_order();
  }
  if (!tabs_default_) reset_tabs(0);
  alt_active_ = false;
  cur_ = saved_main_ = saved_alt_ = saved_apart_ = Cursor{};
  reset_region();
  autowrap_ = true;
  insert_ = false;
  cursor_visible_ = true;
  cursor_style_ = 0;
  modes_ = InputModes{};
  last_char_ = 0;
}

void Terminal::soft_reset() {
  if (lax_) return;
  cursor_visible_ = true;
  insert_ = false;
  autowrap_ = true;
  cur_.origin = false;
  cur_.pen = Style{};
  cur_.charsets = 0;
  cur_.pending_wrap = false;
  modes_.app_cursor_keys = false;
  modes_.app_keypad = false;
  reset_region();
  (alt_active_ ? saved_alt_ : saved_main_) = Cursor{};
}

}  // namespace vorsa
