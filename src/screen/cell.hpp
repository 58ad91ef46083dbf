// What one cell of the emulator's grid holds: a character, its colours and
// attributes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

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

// SGR attribute flags. An underlined cell has attr_underline, and its style
// in the bits of attr_underline_style (0 for a single line, otherwise the
// n of CSI 4:n m: 2 double, 3 curly, 4 dotted, 5 dashed).
enum Attr : uint16_t {
  attr_bold = 1 << 0,
  attr_faint = 1 << 1,
  attr_italic = 1 << 2,
  attr_underline = 1 << 3,
  attr_blink = 1 << 4,
  attr_reverse = 1 << 5,
  attr_conceal = 1 << 6,
  attr_strike = 1 << 7,
  attr_overline = 1 << 8,
  attr_underline_style = 7 << 9,
  // In a cell only: its underline has a colour of its own, kept beside
  // the cell (see Terminal::style).
  attr_underline_color = 1 << 12,
};

enum class Underline : uint8_t { none, single, double_line, curly, dotted, dashed };

// The attribute bits of an underline style.
constexpr uint16_t underline_attrs(Underline u) {
  if (u == Underline::none) return 0;
  if (u == Underline::single) return attr_underline;
  return static_cast<uint16_t>(attr_underline | static_cast<uint16_t>(u) << 9);
}

constexpr Underline underline_of(uint16_t attrs) {
  if (!(attrs & attr_underline)) return Underline::none;
  const auto style = static_cast<uint8_t>((attrs & attr_underline_style) >> 9);
  return style == 0 ? Underline::single : static_cast<Underline>(style);
}

struct Style {
  Color fg;
  Color bg;
  uint16_t attrs = 0;
  Color ul;  // the underline's colour; the default is the foreground's

  constexpr Style() = default;
  constexpr Style(Color foreground, Color background, uint16_t attributes, Color underline = Color::none())
      : fg(foreground), bg(background), attrs(attributes), ul(underline) {}
  bool operator==(const Style&) const = default;
};

// One grid cell, 16 bytes. A wide character occupies its cell (width 2)
// and the next one (width 0, a continuation). `ch` 0 is a blank that was
// never written or was erased; it reads as a space. Combining marks live in
// a parallel array (see Terminal::marks), valid up to `mark_count`, and so
// does an underline colour, valid with attr_underline_color: the cells of
// the hot path stay small.
struct Cell {
  static constexpr size_t kMaxMarks = 2;
  uint32_t ch = 0;
  Color fg;
  Color bg;
  uint16_t attrs = 0;
  uint8_t width = 1;
  uint8_t mark_count = 0;

  // The style but for the underline colour (Terminal::style has it all).
  Style style() const { return {fg, bg, static_cast<uint16_t>(attrs & ~attr_underline_color)}; }
  // The style but for the underline colour, which the caller stores beside.
  void set_style(const Style& s) {
    fg = s.fg;
    bg = s.bg;
    attrs = s.ul == Color::none() ? s.attrs : static_cast<uint16_t>(s.attrs | attr_underline_color);
  }
};
static_assert(sizeof(Cell) == 16);

// A cell's whole style, given the underline colour kept beside it.
inline Style full_style(const Cell& c, Color underline) {
  Style s = c.style();
  if (c.attrs & attr_underline_color) s.ul = underline;
  return s;
}

using Marks = std::array<uint32_t, Cell::kMaxMarks>;

// Cells are stored as one 16-byte copy each (field-wise stores are several
// times slower on the hot path).
[[gnu::always_inline]] inline void store_cell(Cell* dst, const Cell& v) {
  std::memcpy(static_cast<void*>(dst), &v, sizeof(Cell));
}

inline void fill_cells(Cell* dst, size_t n, const Cell& v) {
  for (size_t i = 0; i < n; ++i) store_cell(dst + i, v);
}

}  // namespace vorsa
