// The terminal's state machine: what each control, escape sequence and
// control sequence does to the cursor, the modes and the grids.
#include "screen/terminal.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "screen/sgr.hpp"

namespace vorsa {

namespace {

// The columns a character takes: 0 for a combining mark, at most 2.
int char_width(uint32_t cp) {
  return cp < 0x7f ? 1 : std::min(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)), 2);
}

// DEC special graphics for 0x5f-0x7e, as used for line drawing.
constexpr uint16_t kLineDrawing[32] = {0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0,
                                       0x00b1, 0x2424, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c,
                                       0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534,
                                       0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};

// The private modes that are one input-mode flag each.
struct FlagMode {
  uint16_t mode;
  bool InputModes::*flag;
};
constexpr FlagMode kFlagModes[] = {
    {1, &InputModes::app_cursor_keys},
    {66, &InputModes::app_keypad},  // DECNKM: the keypad as DECKPAM/DECKPNM set it
    {1004, &InputModes::focus_events},
    {2004, &InputModes::bracketed_paste},
};

constexpr struct {
  uint16_t mode;
  MouseMode mouse;
} kMouseModes[] = {{9, MouseMode::x10}, {1000, MouseMode::normal}, {1002, MouseMode::button}, {1003, MouseMode::any}};

constexpr struct {
  uint16_t mode;
  MouseEncoding encoding;
} kMouseEncodings[] = {{1005, MouseEncoding::utf8},
                       {1006, MouseEncoding::sgr},
                       {1015, MouseEncoding::urxvt},
                       {1016, MouseEncoding::sgr_pixels}};

}  // namespace

// ---- Construction and size -------------------------------------------------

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

// ---- Printing --------------------------------------------------------------

// Prints `count` characters of one width in insert mode as print() does
// one by one, but a row at a time: the cells from the cursor on move right
// once for all that fit on the row, and the characters fill the gap. Only
// at the end of a row (a wrap, or a wide character that does not fit) do
// characters go through print().
template <typename Next>
void Terminal::insert_run(size_t count, int width, Next next) {
  const auto w = static_cast<uint32_t>(width);
  while (count > 0) {
    const uint32_t room = cols_ - cur_.col;
    if (cur_.pending_wrap || room < 2 * w) {
      print(next());
      --count;
      continue;
    }
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(count, room / w));
    const uint16_t col = cur_.col;
    insert_cells(k * w);
    Cell* line = grid().line(cur_.row, static_cast<uint16_t>(col + k * w));
    Cell c;
    c.set_style(cur_.pen);
    for (uint32_t i = 0; i < k; ++i) {
      c.ch = next();
      c.width = static_cast<uint8_t>(w);
      line[col + i * w] = c;
      if (w == 2) line[col + i * w + 1] = Cell{0, c.fg, c.bg, c.attrs, 0, 0};
    }
    if (c.attrs & attr_underline_color) {
      std::fill_n(grid().line_underline(cur_.row) + col, k * w, cur_.pen.ul);
    }
    grid().count_work(uint64_t{k} * w);
    last_char_ = c.ch;
    count -= k;
    if (col + k * w < cols_) {
      cur_.col = static_cast<uint16_t>(col + k * w);
    } else {
      cur_.col = static_cast<uint16_t>(cols_ - 1);
      cur_.pending_wrap = autowrap_;
    }
  }
}

void Terminal::print_ascii(const uint8_t* p, size_t n) {
  const bool drawing = cur_.line_drawing();
  const auto next = [this, &p, drawing]() -> uint32_t {
    print_at_ = fed(p);
    const uint32_t cp = *p++;
    return drawing && cp >= 0x5f ? kLineDrawing[cp - 0x5f] : cp;  // every one of width 1
  };
  if (insert_) {
    insert_run(n, 1, next);
    return;
  }
  if (drawing) {
    for (size_t i = 0; i < n; ++i) print(next());
    return;
  }
  Cell proto;
  proto.set_style(cur_.pen);
  while (n > 0) {
    if (cur_.pending_wrap) {
      if (observer_ != nullptr) observer_->wrap(fed(p));
      cur_.pending_wrap = false;
      carriage_return();
      index();
    }
    const uint16_t col = cur_.col;
    const size_t k = std::min<size_t>(n, cols_ - col);
    Cell* line = grid().line(cur_.row, static_cast<uint16_t>(col + k));
    grid().split_wide(cur_.row, col, static_cast<uint16_t>(col + k));
    Cell* out = line + col;
    for (size_t i = 0; i < k; ++i) {
      store_cell(out + i, proto);
      out[i].ch = p[i];
    }
    if (proto.attrs & attr_underline_color) {
      std::fill_n(grid().line_underline(cur_.row) + col, k, cur_.pen.ul);
    }
    grid().count_work(k);
    p += k;
    n -= k;
    last_char_ = p[-1];
    if (col + k < cols_) {
      cur_.col = static_cast<uint16_t>(col + k);
      continue;
    }
    cur_.col = static_cast<uint16_t>(cols_ - 1);
    if (autowrap_) {
      cur_.pending_wrap = true;
    } else if (n > 0) {
      // Without autowrap the rest overwrite the last column: the last wins.
      line[cols_ - 1].ch = p[n - 1];
      last_char_ = p[n - 1];
      n = 0;
    }
  }
}

// Combining marks join the character before the cursor; other zero-width
// code points (C1 controls among them) are dropped.
void Terminal::add_mark(uint32_t cp) {
  if (cp < 0x300) return;
  uint16_t col;
  if (cur_.pending_wrap) {
    col = cur_.col;
  } else if (cur_.col > 0) {
    col = static_cast<uint16_t>(cur_.col - 1);
  } else {
    return;
  }
  Cell* line = grid().line(cur_.row, static_cast<uint16_t>(col + 1));
  if (line[col].width == 0 && col > 0) --col;
  Cell& c = line[col];
  if (c.ch != 0 && c.mark_count < Cell::kMaxMarks) grid().line_marks(cur_.row)[col][c.mark_count++] = cp;
}

void Terminal::print(uint32_t cp) {
  int width = char_width(cp);
  if (width <= 0) return add_mark(cp);
  if (width == 2 && cols_ < 2) {
    // It can never fit: show that something was there.
    cp = kReplacementCharacter;
    width = 1;
  }
  if (cur_.pending_wrap) {
    if (observer_ != nullptr) observer_->wrap(print_at_);
    cur_.pending_wrap = false;
    carriage_return();
    index();
  }
  if (width == 2 && cur_.col == cols_ - 1) {
    if (autowrap_) {
      if (observer_ != nullptr) observer_->wrap(print_at_);
      clear_cells(cur_.row, cur_.col, cols_);
      carriage_return();
      index();
    } else {
      cur_.col = static_cast<uint16_t>(cols_ - 2);
    }
  }
  if (insert_) insert_cells(static_cast<uint32_t>(width));
  const uint16_t col = cur_.col;
  grid().split_wide(cur_.row, col, static_cast<uint16_t>(col + width));
  Cell* line = grid().line(cur_.row, static_cast<uint16_t>(col + width));
  Cell c;
  c.ch = cp;
  c.set_style(cur_.pen);
  c.width = static_cast<uint8_t>(width);
  line[col] = c;
  if (width == 2) {
    c.ch = 0;
    c.width = 0;
    line[col + 1] = c;
  }
  if (c.attrs & attr_underline_color) std::fill_n(grid().line_underline(cur_.row) + col, width, cur_.pen.ul);
  grid().count_work(static_cast<uint64_t>(width));
  last_char_ = cp;
  if (col + width < cols_) {
    cur_.col = static_cast<uint16_t>(col + width);
  } else {
    cur_.col = static_cast<uint16_t>(cols_ - 1);
    cur_.pending_wrap = autowrap_;
  }
}

// It is repeated as it was printed: ASCII that the set in use would draw
// as lines goes in ASCII, its repetitions too (they must follow it right
// away on some terminals).
std::string Terminal::repeated_text(std::string_view repetitions) const {
  std::string out;
  if (last_char_ == 0) return out;
  const bool drawn = cur_.line_drawing() && last_char_ >= 0x5f && last_char_ < 0x7f;
  const std::string_view set = (cur_.charsets & Cursor::kShiftOut) != 0 ? "\x1b)" : "\x1b(";
  if (drawn) {
    out += set;
    out += 'B';
  }
  append_utf8(out, last_char_);
  out += repetitions;
  if (drawn) {
    out += set;
    out += '0';
  }
  return out;
}

// A wide character is printed as U+FFFD where it can never fit.
int Terminal::repeat_width() const {
  if (last_char_ == 0) return 0;
  const int width = char_width(last_char_);
  return width == 2 && cols_ < 2 ? 1 : width;
}

void Terminal::repeat(uint32_t count) {
  if (last_char_ == 0) return;  // nothing printed yet: nothing to repeat
  if (lax_ && !follows_character_) return;
  print_at_ = nullptr;
  count = std::min(count, Sequence::kMaxParamValue);
  if (last_char_ < 0x7f && !insert_ && !cur_.line_drawing()) {
    // A printable ASCII character: feed it in slices through the fast path.
    uint8_t run[256];
    std::memset(run, static_cast<int>(last_char_), sizeof run);
    while (count > 0) {
      const uint32_t k = std::min<uint32_t>(count, sizeof run);
      print_ascii(run, k);
      count -= k;
    }
    return;
  }
  const uint32_t cp = last_char_;
  if (insert_) {
    // The row shifts once, not once per character.
    insert_run(count, char_width(cp), [cp] { return cp; });
    return;
  }
  for (uint32_t i = 0; i < count; ++i) print(cp);
}

// ---- Cursor and screen operations ------------------------------------------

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

// ---- Controls and sequences -------------------------------------------------

void Terminal::dispatch(ControlKind kind, uint8_t b) {
  const bool waiting = cur_.pending_wrap;
  switch (kind) {
    case ControlKind::c0:
      execute(b);
      break;
    case ControlKind::escape:
      esc_dispatch(b);
      break;
    case ControlKind::csi:
      csi_dispatch(b);
      break;
  }
  follows_character_ = false;
  // A repetition ends a wait by printing.
  const bool repetition = kind == ControlKind::csi && b == 'b' && seq_.marker == 0 && seq_.intermediates == 0;
  if (waiting && !cur_.pending_wrap && observer_ != nullptr && !repetition) [[unlikely]]
    observer_->wait_ended(kind, at_);
  if (restored_) [[unlikely]] {
    restored_ = false;
    if (observer_ != nullptr) observer_->cursor_restored(at_);
  }
}

void Terminal::execute(uint8_t b) {
  switch (b) {
    case 0x08:  // BS
      // From the pending-wrap state too: the cursor sits on the last column
      // (past it, under the lax rules).
      if (cur_.col > 0 && !waits_past_last()) --cur_.col;
      cur_.pending_wrap = false;
      break;
    case 0x09:  // HT
      tab_forward(1);
      break;
    case 0x0a:  // LF
    case 0x0b:  // VT
    case 0x0c:  // FF
      if (observer_ != nullptr) observer_->line_feed(at_);
      index();
      break;
    case 0x0d:  // CR
      carriage_return();
      break;
    case 0x0e:  // SO: G1 into use
      cur_.charsets |= Cursor::kShiftOut;
      break;
    case 0x0f:  // SI: G0 into use
      cur_.charsets &= static_cast<uint8_t>(~Cursor::kShiftOut);
      break;
    default:
      break;  // BEL and the rest: nothing on the screen
  }
}

void Terminal::esc_dispatch(uint8_t final) {
  if (seq_.intermediates == 1 && (seq_.intermediate == '(' || seq_.intermediate == ')')) {
    const uint8_t bit = seq_.intermediate == '(' ? Cursor::kG0Drawing : Cursor::kG1Drawing;
    if (final == '0') {
      cur_.charsets |= bit;
    } else {
      cur_.charsets &= static_cast<uint8_t>(~bit);
    }
    return;
  }
  if (seq_.intermediates == 1 && seq_.intermediate == '#' && final == '8') {
    if (observer_ != nullptr) observer_->escape(final, at_);
    screen_alignment();
    return;
  }
  if (seq_.intermediates != 0) return;
  if (observer_ != nullptr && (final == 'c' || final == 'D' || final == 'E')) observer_->escape(final, at_);
  switch (final) {
    case '7':
      save_cursor();
      break;
    case '8':
      restore_cursor();
      break;
    case 'D':
      index();
      break;
    case 'E':
      carriage_return();
      index();
      break;
    case 'M':
      reverse_index();
      break;
    case 'H':
      tabs_[cur_.col] = 1;
      tabs_default_ = false;
      break;
    case 'c':
      full_reset();
      break;
    case '=':
      modes_.app_keypad = true;
      break;
    case '>':
      modes_.app_keypad = false;
      break;
    default:
      break;
  }
}

// The sequences an observer is told of: the ones that move the cursor
// down, set or reset the region, erase, insert and delete lines or
// characters or repeat a character (finals 0x40 to 0x7e, by bit).
constexpr uint64_t observed_finals() {
  uint64_t bits = 0;
  for (char c : std::string_view("HfdrJKXP@BeELMpb")) bits |= uint64_t{1} << (c - 0x40);
  return bits;
}

void Terminal::observe_csi(uint8_t final) {
  if ((observed_finals() >> ((final - 0x40) & 63) & 1u) != 0) observer_->control_sequence(final, at_);
}

void Terminal::csi_dispatch(uint8_t final) {
  if (observer_ != nullptr) [[unlikely]]
    observe_csi(final);
  if (final == 'm' && seq_.marker == 0 && seq_.intermediates == 0) {
    apply_sgr(cur_.pen, seq_);  // by far the most common sequence
    return;
  }
  if (seq_.marker == '?') {
    if (seq_.intermediates == 0) csi_private(final);
    return;
  }
  if (seq_.marker != 0) {
    // '>', '=', '<': keyboard settings, queries and other private settings
    if (seq_.intermediates == 0) csi_keyboard(final);
    return;
  }
  if (seq_.intermediates != 0) {
    csi_intermediate(final);
    return;
  }
  const uint32_t count = seq_.count_param(0);
  const int n = static_cast<int>(count);
  // clang-format off
  switch (final) {
    case '@': insert_cells(count); break;
    case 'A': move_rows(-n); break;
    case 'B': case 'e': move_rows(n); break;
    case 'C': move_to_col(cur_.col + n); break;
    case 'a': if (!waits_past_last()) move_to_col(cur_.col + n); break;
    case 'D': move_to_col((waits_past_last() ? cols_ : cur_.col) - n); break;
    case 'E': move_rows(n); carriage_return(); break;
    case 'F': move_rows(-n); carriage_return(); break;
    case 'G': case '`': move_to_col(n - 1); break;
    case 'H': case 'f': move_to(n - 1, static_cast<int>(seq_.count_param(1)) - 1); break;
    case 'I': tab_forward(count); break;
    case 'J': erase_display(seq_.param(0, 0)); ++display_erases_; break;
    case 'K': erase_line(seq_.param(0, 0)); break;
    case 'L': insert_lines(count); break;
    case 'M': delete_lines(count); break;
    case 'P': delete_cells(count); break;
    case 'S': scroll_up(top_, bottom_, count); break;
    case 'T': if (seq_.count <= 1) scroll_down(top_, bottom_, count); break;
    case 'X': erase_chars(count); break;
    case 'Z': tab_backward(count); break;
    case 'b': repeat(count); break;
    case 'd': { const bool keep = waits_past_last(); move_to(n - 1, cur_.col); cur_.pending_wrap = keep; break; }
    case 'g': clear_tabs(seq_.param(0, 0)); break;
    case 'h': set_mode(false, true); break;
    case 'l': set_mode(false, false); break;
    case 'm': apply_sgr(cur_.pen, seq_); break;
    case 'r': set_margins(); break;
    case 's': save_cursor(); break;
    case 'u': restore_cursor(); break;
    default: break;  // DA, DSR, window operations: answered by the client's terminal
  }
  // clang-format on
}

// CSI ? ... without intermediates.
void Terminal::csi_private(uint8_t final) {
  switch (final) {
    case 'h':
      set_mode(true, true);
      break;
    case 'l':
      set_mode(true, false);
      break;
    case 'J':  // DECSED: no protected cells here, so a plain erase
      erase_display(seq_.param(0, 0));
      ++display_erases_;
      break;
    case 'K':
      erase_line(seq_.param(0, 0));
      break;
    default:
      break;  // DECRQM and friends expect answers; the client's terminal gives them
  }
}

// CSI ... with intermediates and no private marker.
void Terminal::csi_intermediate(uint8_t final) {
  if (seq_.intermediates != 1) return;
  if (seq_.intermediate == '!' && final == 'p') soft_reset();
  // DECSCUSR: the cursor's shape, which a repaint puts back.
  if (seq_.intermediate == ' ' && final == 'q' && seq_.param(0, 0) <= 6) {
    cursor_style_ = static_cast<uint8_t>(seq_.param(0, 0));
  }
}

// The kitty keyboard flags of the screen in use, and xterm's key modifier
// options. The queries (CSI ? u, CSI ? Pp m) are the client's terminal's
// to answer.
void Terminal::csi_keyboard(uint8_t final) {
  KeyboardModes& k = modes_.keyboard;
  KeyFlagStack& stack = alt_active_ ? k.alt_flags : k.main_flags;
  const auto flags = static_cast<uint8_t>(std::min<uint32_t>(seq_.param(0, 0), 255));
  if (seq_.marker == '>' && final == 'u') {
    if (stack.depth == KeyFlagStack::kMaxDepth) {
      std::copy(stack.entries.begin() + 1, stack.entries.end(), stack.entries.begin());
      --stack.depth;
    }
    stack.entries[stack.depth++] = flags;
  } else if (seq_.marker == '<' && final == 'u') {
    const uint32_t n = std::min<uint32_t>(seq_.param(0, 1), stack.depth);
    std::fill(stack.entries.begin() + stack.depth - n, stack.entries.begin() + stack.depth, 0);
    stack.depth = static_cast<uint8_t>(stack.depth - n);
    if (stack.depth == 0) stack.base = 0;  // emptied: every flag reset
  } else if (seq_.marker == '=' && final == 'u') {
    uint8_t& top = stack.depth == 0 ? stack.base : stack.entries[stack.depth - 1];
    const uint32_t mode = seq_.param(1, 1);
    if (mode == 1) top = flags;
    if (mode == 2) top |= flags;
    if (mode == 3) top &= static_cast<uint8_t>(~flags);
  } else if (seq_.marker == '>' && final == 'm') {
    // XTMODKEYS: Pp ; Pv sets, Pp alone puts back the initial value, and
    // no parameter puts back every one.
    if (seq_.count == 0) {
      k.modifiers = {};
    } else if (seq_.params[0] < KeyboardModes::kModifierResources) {
      auto& m = k.modifiers[seq_.params[0]];
      m = seq_.count >= 2 ? std::optional<int16_t>(std::min<uint32_t>(seq_.params[1], 255)) : std::nullopt;
    }
  } else if (seq_.marker == '>' && final == 'n') {
    // Disables one (modifyFunctionKeys without a parameter).
    const uint32_t resource = seq_.count == 0 ? 2 : seq_.params[0];
    if (resource < KeyboardModes::kModifierResources) k.modifiers[resource] = -1;
  }
}

void Terminal::set_mode(bool private_marker, bool on) {
  for (size_t i = 0; i < seq_.count; ++i) {
    const uint32_t mode = seq_.params[i];
    if (private_marker) {
      set_private_mode(mode, on);
    } else if (mode == 4) {
      insert_ = on;
    }
  }
}

void Terminal::set_private_mode(uint32_t mode, bool on) {
  for (const FlagMode& f : kFlagModes) {
    if (f.mode == mode) {
      modes_.*f.flag = on;
      return;
    }
  }
  for (const auto& m : kMouseModes) {
    if (m.mode == mode) {
      modes_.mouse = on ? m.mouse : MouseMode::none;
      return;
    }
  }
  for (const auto& e : kMouseEncodings) {
    if (e.mode == mode) {
      if (on) {
        modes_.mouse_encoding = e.encoding;
      } else if (modes_.mouse_encoding == e.encoding) {
        modes_.mouse_encoding = MouseEncoding::x10;
      }
      return;
    }
  }
  switch (mode) {
    case 6:
      cur_.origin = on;
      move_to(0, 0);
      break;
    case 7:
      autowrap_ = on;
      if (!on) cur_.pending_wrap = false;
      break;
    case 25:
      cursor_visible_ = on;
      break;
    case 47:
    case 1047:
    case 1048:
    case 1049:
      set_screen_mode(mode, on);
      break;
    default:
      break;
  }
}

// The alternate screen and the cursor saved with it.
void Terminal::set_screen_mode(uint32_t mode, bool on) {
  if (mode == 1048) {
    if (on) {
      save_cursor();
    } else {
      restore_cursor();
    }
  } else if (mode == 1049) {
    // As xterm: entering saves the cursor of the screen in use and clears
    // the alternate screen even when already on it; leaving restores the
    // main screen's cursor even when already there.
    if (on) {
      if (lax_) {
        saved_apart_ = cur_;
        saved_apart_.pending_wrap = false;
      } else {
        save_cursor();
      }
      switch_screen(true);
      alt_.fill(blank());
    } else {
      switch_screen(false);
      restore_cursor(lax_ ? &saved_apart_ : nullptr);
    }
  } else if (on) {
    switch_screen(true);
  } else if (alt_active_) {
    if (mode == 1047) erase_display(2);
    switch_screen(false);
  }
}

}  // namespace vorsa
