// Printing: characters in the cells at the cursor, wrapping, insert mode,
// combining marks, line drawing and the repetition of the last character.
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "screen/terminal.hpp"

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

}  // namespace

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

}  // namespace vorsa
