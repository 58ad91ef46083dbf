// The repaint: escape sequences that put the emulator's screen, cursor and
// modes on a fresh terminal; and the plain text of the screen.
#include <algorithm>
#include <optional>
#include <string>

#include "lib/base/utf8.hpp"
#include "screen/sgr.hpp"
#include "screen/terminal.hpp"

namespace vorsa {

namespace {

// The most the main screen beneath the alternate one may add to a repaint:
// half of the 16 MiB a repaint may be sent in.
constexpr size_t kMaxMainScreenRepaint = size_t{8} << 20;

void append_cell_text(std::string& out, const Cell& c, const Marks& marks) {
  append_utf8(out, c.ch == 0 ? ' ' : c.ch);
  for (uint8_t i = 0; i < c.mark_count && i < Cell::kMaxMarks; ++i) append_utf8(out, marks[i]);
}

bool is_blank_text(const Cell& c) { return (c.ch == 0 || c.ch == ' ') && c.mark_count == 0; }

// The ways of reporting keys beyond the DEC modes are written only when a
// program set them: the program sent them to the user's terminal itself,
// and a terminal that does not know them might take them for others.

// A screen's kitty flags, onto a terminal whose stack for it is empty.
void append_key_flags(std::string& out, const KeyFlagStack& stack) {
  if (stack.base != 0) {
    out += "\x1b[=";
    append_uint(out, stack.base);
    out += ";1u";
  }
  for (uint8_t i = 0; i < stack.depth; ++i) {
    out += "\x1b[>";
    append_uint(out, stack.entries[i]);
    out.push_back('u');
  }
}

void append_key_modifiers(std::string& out, const KeyboardModes& k) {
  for (uint32_t resource = 0; resource < KeyboardModes::kModifierResources; ++resource) {
    const std::optional<int16_t>& value = k.modifiers[resource];
    if (!value) continue;
    out += "\x1b[>";
    append_uint(out, resource);
    if (*value < 0) {
      out.push_back('n');
      continue;
    }
    out.push_back(';');
    append_uint(out, static_cast<uint32_t>(*value));
    out.push_back('m');
  }
}

}  // namespace

std::string keyboard_reset(const InputModes& modes) {
  std::string out;
  const KeyboardModes& k = modes.keyboard;
  // A pop of the whole stack resets the flags; a stack already empty is
  // set back to 0.
  const auto undo = [&out](const KeyFlagStack& stack) {
    if (stack.depth > 0) {
      out += "\x1b[<";
      // A stack that was full may have dropped entries the terminal kept.
      append_uint(out, stack.depth == KeyFlagStack::kMaxDepth ? 255u : stack.depth);
      out.push_back('u');
    } else if (stack.base != 0) {
      out += "\x1b[=0;1u";
    }
  };
  if (k.alt_flags.depth > 0 || k.alt_flags.base != 0) {
    // The alternate screen keeps its own stack: entered (cleared, the
    // cursor saved) and left again around the pop.
    out += "\x1b[?1049h";
    undo(k.alt_flags);
    out += "\x1b[?1049l";
  }
  undo(k.main_flags);
  for (uint32_t resource = 0; resource < KeyboardModes::kModifierResources; ++resource) {
    if (!k.modifiers[resource]) continue;
    out += "\x1b[>";
    append_uint(out, resource);
    out.push_back('m');
  }
  if (modes.focus_events) out += "\x1b[?1004l";
  return out;
}

// Writes a repaint piece by piece, keeping track of the pen the terminal
// has at the end of what was written.
class Repaint {
 public:
  using Cursor = Terminal::Cursor;

  Repaint(const Terminal& t, std::string& out) : t_(t), out_(out) {}

  // The terminal may come with any state its last program left: hide the
  // cursor while painting, reset the pen, the scroll region, origin mode,
  // autowrap, insert mode and the character sets that painting relies on,
  // then clear the screen.
  void reset() {
    out_ += "\x1b[?25l\x1b[0m\x1b[r\x1b[?6l\x1b[?7h\x1b[4l\x1b(B\x1b)B\x0f\x1b[H\x1b[2J";
    pen_ = Style{};
  }

  void tab_stops() {
    out_ += "\x1b[3g";
    for (uint32_t c = 1; c < t_.cols_; ++c) {
      if (!t_.tabs_[c]) continue;
      out_ += "\x1b[";
      append_uint(out_, c + 1);
      out_ += "G\x1bH";
    }
  }

  void paint(const Grid& g) {
    for (uint16_t r = 0; r < t_.rows_; ++r) {
      const Cell* line = g.line(r);
      const Color* underline = g.line_underline(r);
      const Marks* marks = g.line_marks(r);
      int last = t_.cols_ - 1;
      // Trailing blanks of the default style are what the cleared screen
      // shows already, whether never written, erased or written as spaces
      // (a repaint writes spaces where it must print a blank).
      while (last >= 0 && line[last].width == 1 && is_blank_text(line[last]) && line[last].attrs == 0 &&
             line[last].fg == Color::none() && line[last].bg == Color::none()) {
        --last;
      }
      if (last < 0) continue;
      out_ += "\x1b[";
      append_uint(out_, r + 1u);
      out_.push_back('H');
      for (int c = 0; c <= last; ++c) {
        if (line[c].width == 0) continue;
        set_pen(full_style(line[c], underline[c]));
        append_cell_text(out_, line[c], marks[c]);
      }
    }
  }

  // Places a cursor with its pen and character sets. A cursor waiting to
  // wrap is put there the only way a terminal gets into that state (see
  // print_last); autowrap is on, insert mode off and G0 ASCII while this
  // runs.
  void place(const Grid& g, const Cursor& at, bool pending_wrap) {
    const uint16_t col = pending_wrap ? wrap_column(g, at) : at.col;
    cup(at.row + 1u, col + 1u);
    if (pending_wrap) print_last(g, at.row, col);
    set_pen(at.pen);
    charsets(at.charsets);
  }

  // The scroll region, then the cursor placed again as `at` has it: in
  // origin mode, and waiting to wrap, when it is.
  void region_and_cursor(const Grid& g, const Cursor& at, Margins region) {
    set_region(region);
    const uint32_t row = at.row + 1u;
    // A cursor in origin mode outside the region (a DECRC can leave it
    // there) cannot be placed by a CUP in origin mode: it keeps its place.
    const bool origin = at.origin && row >= region.top && row <= region.bottom;
    if (origin) out_ += "\x1b[?6h";
    const uint16_t col = at.pending_wrap ? wrap_column(g, at) : at.col;
    cup(origin ? row - region.top + 1u : row, col + 1u);
    if (!at.pending_wrap) return;
    // Printing needs insert mode off and an ASCII set in use; both are put
    // back after.
    if (t_.insert_) out_ += "\x1b[4l";
    if (at.line_drawing()) out_ += "\x1b(B\x0f";
    print_last(g, at.row, col);
    set_pen(at.pen);
    if (at.line_drawing()) charsets(at.charsets);
    if (t_.insert_) out_ += "\x1b[4h";
  }

  // The terminal's cursor state made this cursor's again, after a drawing
  // that left the pen reset and G0 ASCII in use (see Terminal::resume).
  void resume(const Grid& g, const Cursor& at, Margins region) {
    set_region(region);
    const uint32_t row = at.row + 1u;
    uint32_t placed = row;
    if (at.origin) placed = std::clamp(row, uint32_t{region.top}, uint32_t{region.bottom}) - region.top + 1u;
    const uint16_t col = at.pending_wrap ? wrap_column(g, at) : at.col;
    cup(placed, col + 1u);
    if (at.pending_wrap) {
      if (t_.insert_) out_ += "\x1b[4l";
      print_last(g, at.row, col);
      if (t_.insert_) out_ += "\x1b[4h";
    }
    set_pen(at.pen);
    charsets(at.charsets);
  }

  // A saved cursor is handed over by saving it there (`save`: DECSC, or
  // DECSET 1049 for the main screen's): its state is put in place, saved,
  // and undone. The region is the whole screen here, so origin mode does
  // not move a position.
  void hand_over(const Grid& g, const Cursor& saved, const char* save) {
    if (saved.origin) out_ += "\x1b[?6h";
    place(g, saved, false);  // a restored cursor never waits to wrap
    out_ += save;
    if (saved.origin) out_ += "\x1b[?6l";
    if (saved.charsets != 0) out_ += "\x1b(B\x1b)B\x0f";
  }

  // Autowrap, insert mode, the input modes, the cursor's shape and
  // visibility.
  void modes() {
    const InputModes& m = t_.modes_;
    if (!t_.autowrap_) out_ += "\x1b[?7l";
    if (t_.insert_) out_ += "\x1b[4h";
    // Every input mode is set both ways: the terminal's own may be anything.
    out_ += m.app_keypad ? "\x1b=" : "\x1b>";
    out_ += m.app_cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
    out_ += m.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
    out_ += m.focus_events ? "\x1b[?1004h" : "\x1b[?1004l";
    // Some terminals keep each mouse mode and encoding as a flag of its own:
    // all off first, then the one in use.
    out_ += "\x1b[?9;1000;1002;1003;1005;1006;1015;1016l";
    static constexpr const char* kMouse[] = {"", "\x1b[?9h", "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003h"};
    static constexpr const char* kEncoding[] = {"", "\x1b[?1005h", "\x1b[?1006h", "\x1b[?1015h", "\x1b[?1016h"};
    out_ += kMouse[static_cast<size_t>(m.mouse)];
    out_ += kEncoding[static_cast<size_t>(m.mouse_encoding)];
    append_key_flags(out_, t_.alt_active_ ? m.keyboard.alt_flags : m.keyboard.main_flags);
    append_key_modifiers(out_, m.keyboard);
    out_ += "\x1b[";
    append_uint(out_, t_.cursor_style_);
    out_ += " q";
    if (t_.cursor_visible_) out_ += "\x1b[?25h";
  }

 private:
  void set_region(Margins region) {
    out_ += "\x1b[";
    append_uint(out_, region.top);
    out_.push_back(';');
    append_uint(out_, region.bottom);
    out_.push_back('r');
  }

  void cup(uint32_t row, uint32_t col) {
    out_ += "\x1b[";
    append_uint(out_, row);
    out_.push_back(';');
    append_uint(out_, col);
    out_.push_back('H');
  }

  // The column to print at for a cursor waiting to wrap: its own, or the
  // first of the wide character that ends there.
  static uint16_t wrap_column(const Grid& g, const Cursor& at) {
    return g.line(at.row)[at.col].width == 0 ? static_cast<uint16_t>(at.col - 1) : at.col;
  }

  // Prints the cell that ends the row again, with its style: with autowrap
  // on, that leaves the cursor on the last column waiting to wrap.
  void print_last(const Grid& g, uint16_t row, uint16_t col) {
    const Cell& cell = g.line(row)[col];
    set_pen(g.style(row, col));
    append_cell_text(out_, cell, g.line_marks(row)[col]);
  }

  void charsets(uint8_t sets) {
    if (sets & Cursor::kG0Drawing) out_ += "\x1b(0";
    if (sets & Cursor::kG1Drawing) out_ += "\x1b)0";
    if (sets & Cursor::kShiftOut) out_ += "\x0e";
  }

  void set_pen(const Style& s) {
    if (s == pen_) return;
    pen_ = s;
    append_sgr(out_, pen_);
  }

  const Terminal& t_;
  std::string& out_;
  Style pen_;
};

std::string Terminal::formatted() const {
  std::string out;
  out.reserve((alt_active_ ? 2u : 1u) * size_t{rows_} * cols_ + 64);
  Repaint repaint(*this, out);
  const KeyFlagStack& alt_flags = modes_.keyboard.alt_flags;
  if (!alt_active_ && (alt_flags.depth != 0 || alt_flags.base != 0)) {
    // The alternate screen's kitty flags outlive a program that left it
    // without popping them: set there, before the saved cursor that
    // entering and leaving it change is handed over.
    out += "\x1b[?1049h";
    append_key_flags(out, alt_flags);
    out += "\x1b[?1049l";
  }
  // Under the alternate screen lies the main one, which the terminal shows
  // again when the program leaves: it is painted first, on the main
  // screen, and its saved cursor goes with the switch back. It is left out
  // when it would take more than half of what a repaint may be sent in.
  bool main_painted = false;
  if (alt_active_) {
    const size_t start = out.size();
    out += "\x1b[?1049l";
    append_key_flags(out, modes_.keyboard.main_flags);  // the main screen keeps its own
    // Without its painting, the main screen's flags still go: left, set
    // and entered again.
    const size_t kept = out.size() == start + 8 ? start : out.size();
    repaint.reset();
    repaint.tab_stops();
    repaint.paint(main_);
    repaint.hand_over(main_, saved_main_, "\x1b[?1049h");
    main_painted = out.size() - start <= kMaxMainScreenRepaint;
    if (!main_painted) {
      out.resize(kept);
      if (kept != start) out += "\x1b[?1049h";
    }
  }
  repaint.reset();
  if (!main_painted) repaint.tab_stops();
  const Grid& g = grid();
  repaint.paint(g);
  repaint.hand_over(g, alt_active_ ? saved_alt_ : saved_main_,
                    "\x1b"
                    "7");
  const std::optional<Margins> region = this->region();
  if (!region) {
    // With the region the whole screen, origin mode leaves positions as
    // they are.
    if (cur_.origin) out += "\x1b[?6h";
    repaint.place(g, cur_, cur_.pending_wrap);
    repaint.modes();
    return out;
  }
  // Setting the region moves the cursor: it is placed after, and the pen
  // and character sets before.
  repaint.place(g, cur_, false);
  repaint.modes();
  repaint.region_and_cursor(g, cur_, *region);
  return out;
}

std::string Terminal::resume() const {
  std::string out;
  Repaint repaint(*this, out);
  repaint.resume(grid(), cur_, region().value_or(Margins{1, rows_}));
  return out;
}

std::string Terminal::soft_reset_effects() const {
  std::string out;
  if (cur_.origin) out += "\x1b[?6l";
  if (!autowrap_) out += "\x1b[?7h";
  if (insert_) out += "\x1b[4l";
  if (!cursor_visible_) out += "\x1b[?25h";
  if (modes_.app_cursor_keys) out += "\x1b[?1l";
  if (modes_.app_keypad) out += "\x1b>";
  if (cur_.pen != Style{}) out += "\x1b[0m";
  if (cur_.charsets != 0) out += "\x1b(B\x1b)B\x0f";
  // Saved with the pen, the character sets and origin mode just reset.
  const Cursor& saved = alt_active_ ? saved_alt_ : saved_main_;
  if (saved.row != 0 || saved.col != 0 || saved.origin || saved.charsets != 0 || saved.pen != Style{}) {
    out +=
        "\x1b[H\x1b"
        "7";
  }
  return out;
}

std::string Terminal::plain() const {
  const Grid& g = grid();
  std::string out;
  size_t kept = 0;  // length of out up to the last row with text
  for (uint16_t r = 0; r < rows_; ++r) {
    if (r > 0) out.push_back('\n');
    const Cell* line = g.line(r);
    int last = cols_ - 1;
    while (last >= 0 && (line[last].width == 0 || is_blank_text(line[last]))) --last;
    for (int c = 0; c <= last; ++c) {
      if (line[c].width != 0) append_cell_text(out, line[c], g.line_marks(r)[c]);
    }
    if (last >= 0) kept = out.size();
  }
  out.resize(kept);
  return out;
}

}  // namespace vorsa
