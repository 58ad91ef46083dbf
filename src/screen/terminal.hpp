// Our terminal emulator: a table-driven VT/ECMA-48 parser, a UTF-8 decoder
// that holds an incomplete sequence across feeds, and a cell grid without
// scrollback (a primary and an alternate grid).
//
// Workload output is hostile input. Every count and cursor is clamped before
// use, the parameter list is bounded, no recursion, and nothing is
// allocated while feeding: the grids are allocated only by the constructor
// and resize, and never hold more than kMaxTerminalCells cells each.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen_tracker.hpp"

namespace vorsa {

// A colour: kind in the top byte, the value below (palette index or 0xRRGGBB).
struct Color {
  enum Kind : uint8_t { default_color = 0, palette = 1, rgb = 2 };
  uint32_t packed = 0;

  static constexpr Color none() { return {}; }
  static constexpr Color indexed(uint8_t i) { return {(uint32_t{palette} << 24) | i}; }
  static constexpr Color true_color(uint8_t r, uint8_t g, uint8_t b) {
    return {(uint32_t{rgb} << 24) | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b};
  }
  Kind kind() const { return static_cast<Kind>(packed >> 24); }
  uint32_t value() const { return packed & 0xffffff; }
  bool operator==(const Color&) const = default;
};

// SGR attribute flags.
enum Attr : uint16_t {
  attr_bold = 1 << 0,
  attr_faint = 1 << 1,
  attr_italic = 1 << 2,
  attr_underline = 1 << 3,
  attr_blink = 1 << 4,
  attr_reverse = 1 << 5,
  attr_conceal = 1 << 6,
  attr_strike = 1 << 7,
};

struct Style {
  Color fg;
  Color bg;
  uint16_t attrs = 0;
  bool operator==(const Style&) const = default;
};

// One grid cell, 16 bytes. A wide character occupies its cell (width 2)
// and the next one (width 0, a continuation). `ch` 0 is a blank that was
// never written or was erased; it reads as a space. Combining marks live in
// a parallel array (see Terminal::marks), valid up to `mark_count`.
struct Cell {
  static constexpr size_t kMaxMarks = 2;
  uint32_t ch = 0;
  Color fg;
  Color bg;
  uint16_t attrs = 0;
  uint8_t width = 1;
  uint8_t mark_count = 0;

  Style style() const { return {fg, bg, attrs}; }
  void set_style(const Style& s) {
    fg = s.fg;
    bg = s.bg;
    attrs = s.attrs;
  }
};
static_assert(sizeof(Cell) == 16);

using Marks = std::array<uint32_t, Cell::kMaxMarks>;

enum class MouseMode : uint8_t { none, x10, normal, button, any };  // 9, 1000, 1002, 1003
enum class MouseEncoding : uint8_t { x10, utf8, sgr, urxvt, sgr_pixels };  // -, 1005, 1006, 1015, 1016

// The modes a repaint restores on the user's terminal.
struct InputModes {
  bool app_cursor_keys = false;  // DECCKM
  bool app_keypad = false;       // DECKPAM
  bool bracketed_paste = false;  // 2004
  bool focus_events = false;     // 1004
  MouseMode mouse = MouseMode::none;
  MouseEncoding mouse_encoding = MouseEncoding::x10;
  bool operator==(const InputModes&) const = default;
};

class Terminal {
 public:
  // The size must satisfy validate_size (both at least 1).
  Terminal(uint16_t rows, uint16_t cols);

  void feed(std::string_view bytes);
  // Keeps the text that still fits (dropping rows above the cursor when the
  // screen gets shorter than the cursor row), clamps cursors, resets the
  // scroll region.
  void resize(uint16_t rows, uint16_t cols);

  uint16_t rows() const { return rows_; }
  uint16_t cols() const { return cols_; }
  bool alt_screen() const { return alt_active_; }
  CursorPosition cursor() const { return {cur_.row, cur_.col}; }
  bool cursor_visible() const { return cursor_visible_; }
  // The cursor's shape as DECSCUSR sets it (0: the terminal's default).
  uint8_t cursor_style() const { return cursor_style_; }
  InputModes input_modes() const { return modes_; }
  const Style& pen() const { return cur_.pen; }
  // A cell of the grid in use; row and col must be in range.
  const Cell& cell(uint16_t row, uint16_t col) const { return grid().line(row)[col]; }
  // The combining marks of that cell (the first mark_count are valid).
  const Marks& marks(uint16_t row, uint16_t col) const { return grid().line_marks(row)[col]; }
  // The 0-based scroll region (inclusive).
  uint16_t scroll_top() const { return top_; }
  uint16_t scroll_bottom() const { return bottom_; }

  // Checks every invariant of the grids and cursors (for tests and fuzzing;
  // it walks every cell).
  bool consistent() const;

  // Escape sequences that repaint the grid in use on a fresh terminal, set
  // the pen, place the cursor, and restore visibility and input modes. On
  // the alternate screen the main screen beneath it is painted first, so
  // that leaving the alternate screen shows it.
  // A caller that sets a scroll region afterwards passes `region_follows`:
  // that places the cursor again, absolutely, so a pending wrap and origin
  // mode are then left out (the first would end, the second misplace it).
  std::string formatted(bool region_follows = false) const;
  // See ScreenTracker::contents.
  std::string plain() const;

 private:
  // Rows are reached through `order`, so scrolling moves row numbers, not
  // cells. Inside the scroll region [top, bottom] the order is also read as
  // a ring turned by `shift`: scrolling the whole region is then O(1) plus
  // clearing the new rows, whatever its height.
  struct Grid {
    std::vector<Cell> cells;      // rows * cols, in storage order
    std::vector<Marks> marks;     // parallel to cells
    std::vector<uint32_t> order;  // visible row -> storage row (before the ring)
    uint16_t cols = 0;
    uint16_t top = 0;             // the region, as the terminal's
    uint16_t bottom = 0;
    uint32_t shift = 0;           // ring turn inside the region, < its height

    uint32_t storage_row(uint16_t row) const {
      uint32_t r = row;
      if (shift != 0 && row >= top && row <= bottom) {
        r += shift;
        if (r > bottom) r -= bottom - top + 1u;
      }
      return order[r];
    }
    Cell* line(uint16_t row) { return cells.data() + size_t{storage_row(row)} * cols; }
    const Cell* line(uint16_t row) const { return cells.data() + size_t{storage_row(row)} * cols; }
    Marks* line_marks(uint16_t row) { return marks.data() + size_t{storage_row(row)} * cols; }
    const Marks* line_marks(uint16_t row) const { return marks.data() + size_t{storage_row(row)} * cols; }
    void allocate(uint16_t rows, uint16_t cols);
    // Folds the ring turn into `order` and takes the new region.
    void set_region(uint16_t new_top, uint16_t new_bottom);
  };
  struct Cursor {
    uint16_t row = 0;
    uint16_t col = 0;
    bool pending_wrap = false;
    bool origin = false;
    Style pen;
    uint8_t charsets = 0;  // bit 0: G0 is line drawing, bit 1: G1, bit 2: G1 shifted in
  };

  Grid& grid() { return alt_active_ ? alt_ : main_; }
  const Grid& grid() const { return alt_active_ ? alt_ : main_; }

  // Parser actions.
  void execute(uint8_t b);
  void esc_dispatch(uint8_t final);
  void csi_dispatch(uint8_t final);
  void set_mode(bool private_marker, bool on);
  void sgr();
  void print(uint32_t cp);
  void print_ascii(const uint8_t* p, size_t n);
  void repeat(uint32_t count);

  // Grid operations (all clamp their arguments).
  void clear_cells(uint16_t row, uint16_t from, uint16_t to);
  void split_wide(uint16_t row, uint16_t from, uint16_t to);
  void scroll_up(uint16_t top, uint16_t bottom, uint32_t n);
  void scroll_down(uint16_t top, uint16_t bottom, uint32_t n);
  void index();
  void reverse_index();
  void carriage_return();
  void move_to(int row, int col);
  void move_rows(int delta);
  void erase_display(uint32_t mode);
  void erase_line(uint32_t mode);
  void insert_cells(uint32_t n);
  void delete_cells(uint32_t n);
  void insert_lines(uint32_t n);
  void delete_lines(uint32_t n);
  void tab_forward(uint32_t n);
  void tab_backward(uint32_t n);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alt);
  void reset_tabs(uint16_t from);
  void set_region(uint16_t top, uint16_t bottom);
  void full_reset();
  void soft_reset();
  void clear_sequence();
  void param_digit(uint8_t b);
  void param_separator(uint8_t b);
  void finish_params();
  uint32_t param(size_t i, uint32_t fallback) const;
  uint32_t count_param(size_t i) const;
  Cell blank() const;

  uint16_t rows_;
  uint16_t cols_;
  Grid main_;
  Grid alt_;
  std::vector<uint8_t> tabs_;
  bool alt_active_ = false;
  Cursor cur_;
  Cursor saved_main_;
  Cursor saved_alt_;
  uint16_t top_ = 0;
  uint16_t bottom_ = 0;
  bool autowrap_ = true;
  bool insert_ = false;
  bool cursor_visible_ = true;
  uint8_t cursor_style_ = 0;
  InputModes modes_;
  uint32_t last_char_ = 0;  // for REP; 0 before anything was printed

  // Parser state.
  static constexpr size_t kMaxParams = 32;
  static constexpr uint32_t kMaxParamValue = 65535;
  uint8_t state_ = 0;
  uint8_t marker_ = 0;        // private marker byte of a CSI, or 0
  uint8_t intermediate_ = 0;  // the first intermediate byte, or 0
  uint8_t intermediates_ = 0; // how many
  std::array<uint32_t, kMaxParams> params_ = {};
  uint32_t sub_mask_ = 0;     // bit i: params_[i] followed a ':'
  uint8_t param_count_ = 0;   // parameters seen, capped at kMaxParams
  bool param_started_ = false;
  // UTF-8 decoding.
  uint32_t utf8_cp_ = 0;
  uint8_t utf8_need_ = 0;
  uint8_t utf8_lo_ = 0x80;
  uint8_t utf8_hi_ = 0xbf;
};

}  // namespace vorsa
