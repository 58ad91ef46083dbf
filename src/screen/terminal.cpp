#include "screen/terminal.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "lib/base/utf8.hpp"
#include "screen/byte_scan.hpp"

namespace vorsa {

namespace {

constexpr uint32_t kReplacement = 0xfffd;

// The most the main screen beneath the alternate one may add to a repaint:
// half of the 16 MiB a repaint may be sent in.
constexpr size_t kMaxMainScreenRepaint = size_t{8} << 20;

// ---- The parser's state machine -------------------------------------------
//
// Ground is handled in code (printable runs, UTF-8, C0 controls); every
// other state goes through the transition table below, indexed by the
// state and the byte's class. OSC, DCS, SOS, PM and APC strings are
// consumed and ignored, so they need no buffer.

enum State : uint8_t {
  s_ground,
  s_escape,
  s_escape_intermediate,
  s_csi_entry,
  s_csi_param,
  s_csi_intermediate,
  s_csi_ignore,
  s_osc_string,  // ends with BEL or ST
  s_dcs_string,  // DCS, SOS, PM, APC: ends with ST
  s_state_count,
};

enum ByteClass : uint8_t {
  c_c0,            // C0 controls other than the ones below
  c_bel,           // 0x07
  c_cancel,        // CAN, SUB
  c_esc,           // 0x1b
  c_intermediate,  // 0x20-0x2f
  c_digit,         // 0x30-0x39
  c_colon,         // 0x3a
  c_semicolon,     // 0x3b
  c_marker,        // 0x3c-0x3f
  c_dcs,           // 'P'
  c_string,        // 'X', '^', '_' (SOS, PM, APC)
  c_csi,           // '['
  c_osc,           // ']'
  c_final,         // every other byte 0x40-0x7e
  c_del,           // 0x7f
  c_high,          // 0x80-0xff
  c_class_count,
};

enum Action : uint8_t {
  a_none,
  a_execute,
  a_clear,
  a_collect,
  a_marker,
  a_digit,
  a_separator,
  a_subparameter,
  a_esc_dispatch,
  a_csi_dispatch,
};

struct Transition {
  uint8_t action = a_none;
  uint8_t next = s_ground;
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    uint8_t c = c_high;
    if (b < 0x20) {
      c = c_c0;
    } else if (b < 0x30) {
      c = c_intermediate;
    } else if (b < 0x3a) {
      c = c_digit;
    } else if (b == 0x3a) {
      c = c_colon;
    } else if (b == 0x3b) {
      c = c_semicolon;
    } else if (b < 0x40) {
      c = c_marker;
    } else if (b < 0x7f) {
      c = c_final;
    } else if (b == 0x7f) {
      c = c_del;
    }
    t[b] = c;
  }
  t[0x07] = c_bel;
  t[0x18] = c_cancel;
  t[0x1a] = c_cancel;
  t[0x1b] = c_esc;
  t['P'] = c_dcs;
  t['X'] = c_string;
  t['^'] = c_string;
  t['_'] = c_string;
  t['['] = c_csi;
  t[']'] = c_osc;
  return t;
}

using Table = std::array<std::array<Transition, c_class_count>, s_state_count>;

constexpr Table make_table() {
  Table t{};
  const auto set = [&t](uint8_t state, uint8_t cls, uint8_t action, uint8_t next) {
    t[state][cls] = {action, next};
  };
  const uint8_t finals[] = {c_dcs, c_string, c_csi, c_osc, c_final};
  const uint8_t params[] = {c_digit, c_colon, c_semicolon, c_marker};
  for (uint8_t s = s_escape; s < s_state_count; ++s) {
    // Defaults: stay and ignore; controls execute; ESC restarts; CAN and
    // SUB abort.
    for (uint8_t c = 0; c < c_class_count; ++c) set(s, c, a_none, s);
    set(s, c_c0, a_execute, s);
    set(s, c_bel, a_execute, s);
    set(s, c_esc, a_clear, s_escape);
    set(s, c_cancel, a_none, s_ground);
  }
  // ESC ...
  set(s_escape, c_intermediate, a_collect, s_escape_intermediate);
  set(s_escape, c_csi, a_clear, s_csi_entry);
  set(s_escape, c_osc, a_none, s_osc_string);
  set(s_escape, c_dcs, a_none, s_dcs_string);
  set(s_escape, c_string, a_none, s_dcs_string);
  set(s_escape, c_final, a_esc_dispatch, s_ground);
  for (uint8_t c : params) set(s_escape, c, a_esc_dispatch, s_ground);
  set(s_escape_intermediate, c_intermediate, a_collect, s_escape_intermediate);
  for (uint8_t c : finals) set(s_escape_intermediate, c, a_esc_dispatch, s_ground);
  for (uint8_t c : params) set(s_escape_intermediate, c, a_esc_dispatch, s_ground);
  // CSI ...
  set(s_csi_entry, c_marker, a_marker, s_csi_param);
  for (uint8_t s : {s_csi_entry, s_csi_param}) {
    set(s, c_digit, a_digit, s_csi_param);
    set(s, c_semicolon, a_separator, s_csi_param);
    set(s, c_colon, a_subparameter, s_csi_param);
    set(s, c_intermediate, a_collect, s_csi_intermediate);
    for (uint8_t c : finals) set(s, c, a_csi_dispatch, s_ground);
  }
  set(s_csi_param, c_marker, a_none, s_csi_ignore);
  set(s_csi_intermediate, c_intermediate, a_collect, s_csi_intermediate);
  for (uint8_t c : params) set(s_csi_intermediate, c, a_none, s_csi_ignore);
  for (uint8_t c : finals) set(s_csi_intermediate, c, a_csi_dispatch, s_ground);
  for (uint8_t c : finals) set(s_csi_ignore, c, a_none, s_ground);
  // Strings: their bytes, controls included, are swallowed.
  for (uint8_t s : {s_osc_string, s_dcs_string}) {
    set(s, c_c0, a_none, s);
    set(s, c_bel, a_none, s);
  }
  set(s_osc_string, c_bel, a_none, s_ground);
  return t;
}

constexpr std::array<uint8_t, 256> kClasses = make_classes();
constexpr Table kTable = make_table();

// DEC special graphics for 0x5f-0x7e, as used for line drawing.
constexpr uint16_t kLineDrawing[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};

constexpr uint8_t kG0Drawing = 1;
constexpr uint8_t kG1Drawing = 2;
constexpr uint8_t kShiftOut = 4;

bool line_drawing_active(uint8_t charsets) {
  return (charsets & kShiftOut) ? (charsets & kG1Drawing) : (charsets & kG0Drawing);
}

void append_uint(std::string& out, uint32_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void append_color(std::string& out, Color c, bool background) {
  switch (c.kind()) {
    case Color::default_color:
      return;
    case Color::palette: {
      const uint32_t i = c.value();
      out.push_back(';');
      if (i < 8) {
        append_uint(out, (background ? 40 : 30) + i);
      } else if (i < 16) {
        append_uint(out, (background ? 100 : 90) + i - 8);
      } else {
        out += background ? "48;5;" : "38;5;";
        append_uint(out, i);
      }
      return;
    }
    case Color::rgb: {
      const uint32_t v = c.value();
      out += background ? ";48;2;" : ";38;2;";
      append_uint(out, v >> 16);
      out.push_back(';');
      append_uint(out, (v >> 8) & 0xff);
      out.push_back(';');
      append_uint(out, v & 0xff);
      return;
    }
  }
}

// The whole style from scratch: reset, then every attribute and colour.
void append_sgr(std::string& out, const Style& s) {
  out += "\x1b[0";
  static constexpr struct {
    uint16_t flag;
    char code;
  } kFlags[] = {{attr_bold, '1'},  {attr_faint, '2'},   {attr_italic, '3'},  {attr_underline, '4'},
                {attr_blink, '5'}, {attr_reverse, '7'}, {attr_conceal, '8'}, {attr_strike, '9'}};
  for (const auto& f : kFlags) {
    if (s.attrs & f.flag) {
      out.push_back(';');
      out.push_back(f.code);
    }
  }
  append_color(out, s.fg, false);
  append_color(out, s.bg, true);
  out.push_back('m');
}

void append_cell_text(std::string& out, const Cell& c, const Marks& marks) {
  append_utf8(out, c.ch == 0 ? ' ' : c.ch);
  for (uint8_t i = 0; i < c.mark_count && i < Cell::kMaxMarks; ++i) append_utf8(out, marks[i]);
}

bool is_blank_text(const Cell& c) { return (c.ch == 0 || c.ch == ' ') && c.mark_count == 0; }

// Cells are stored as one 16-byte copy each (field-wise stores are several
// times slower on the hot path).
[[gnu::always_inline]] inline void store_cell(Cell* dst, const Cell& v) {
  std::memcpy(static_cast<void*>(dst), &v, sizeof(Cell));
}

void fill_cells(Cell* dst, size_t n, const Cell& v) {
  for (size_t i = 0; i < n; ++i) store_cell(dst + i, v);
}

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

void Terminal::Grid::allocate(uint16_t rows, uint16_t new_cols) {
  cols = new_cols;
  cells.assign(size_t{rows} * new_cols, Cell{});
  marks.assign(size_t{rows} * new_cols, Marks{});
  order.resize(rows);
  for (uint32_t r = 0; r < rows; ++r) order[r] = r;
  top = 0;
  bottom = static_cast<uint16_t>(rows - 1);
  shift = 0;
}

void Terminal::Grid::set_region(uint16_t new_top, uint16_t new_bottom) {
  if (shift != 0) {
    std::rotate(order.begin() + top, order.begin() + top + shift, order.begin() + bottom + 1);
    shift = 0;
  }
  top = new_top;
  bottom = new_bottom;
}

void Terminal::set_region(uint16_t top, uint16_t bottom) {
  top_ = top;
  bottom_ = bottom;
  main_.set_region(top, bottom);
  alt_.set_region(top, bottom);
}

void Terminal::reset_tabs(uint16_t from) {
  for (uint32_t c = from; c < cols_; ++c) tabs_[c] = (c % 8 == 0 && c != 0) ? 1 : 0;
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
    const uint32_t shift = g == &grid() ? dropped : 0;
    Grid fresh;
    fresh.allocate(rows, cols);
    const uint16_t keep_cols = std::min(cols, cols_);
    for (uint32_t r = 0; r < rows && r + shift < rows_; ++r) {
      const Cell* src = g->line(static_cast<uint16_t>(r + shift));
      Cell* dst = fresh.line(static_cast<uint16_t>(r));
      std::copy(src, src + keep_cols, dst);
      const Marks* src_marks = g->line_marks(static_cast<uint16_t>(r + shift));
      std::copy(src_marks, src_marks + keep_cols, fresh.line_marks(static_cast<uint16_t>(r)));
      // A wide character cut in half at the new right edge goes.
      if (keep_cols < cols_ && dst[keep_cols - 1].width == 2) {
        dst[keep_cols - 1].ch = 0;
        dst[keep_cols - 1].width = 1;
        dst[keep_cols - 1].mark_count = 0;
      }
    }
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

// ---- Small helpers of the hot path ----------------------------------------

[[gnu::always_inline]] inline void Terminal::clear_sequence() {
  marker_ = intermediate_ = intermediates_ = 0;
  param_count_ = 0;
  param_started_ = false;
  sub_mask_ = 0;
}

// Parameters beyond kMaxParams are counted once (param_count_ stops at
// kMaxParams + 1) and dropped; values saturate at kMaxParamValue.
[[gnu::always_inline]] inline void Terminal::param_digit(uint8_t b) {
  if (!param_started_) {
    param_started_ = true;
    if (param_count_ < kMaxParams) params_[param_count_] = 0;
    if (param_count_ <= kMaxParams) ++param_count_;
  }
  if (param_count_ <= kMaxParams) {
    uint32_t& v = params_[param_count_ - 1];
    v = std::min<uint32_t>(v * 10 + (b - '0'), kMaxParamValue);
  }
}

[[gnu::always_inline]] inline void Terminal::param_separator(uint8_t b) {
  if (!param_started_) {
    if (param_count_ < kMaxParams) params_[param_count_] = 0;
    if (param_count_ <= kMaxParams) ++param_count_;
  }
  param_started_ = false;
  // The parameter that follows a ':' is a subparameter.
  if (b == ':' && param_count_ < kMaxParams) sub_mask_ |= uint32_t{1} << param_count_;
}

// A trailing separator leaves one more, empty, parameter.
void Terminal::finish_params() {
  if (param_count_ > 0 && !param_started_ && param_count_ < kMaxParams) params_[param_count_++] = 0;
  if (param_count_ > kMaxParams) param_count_ = kMaxParams;
}

// Ensures no wide character straddles the edges of [from, to): a pair cut
// by either edge is blanked as a whole.
[[gnu::always_inline]] inline void Terminal::split_wide(uint16_t row, uint16_t from, uint16_t to) {
  Cell* line = grid().line(row);
  for (uint16_t edge : {from, to}) {
    if (edge == 0 || edge >= cols_ || line[edge].width != 0) continue;
    for (Cell* c : {&line[edge - 1], &line[edge]}) {
      c->ch = 0;
      c->width = 1;
      c->mark_count = 0;
    }
  }
}

// ---- Feeding ---------------------------------------------------------------

void Terminal::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    const uint8_t b = *p;
    if (state_ == s_ground) {
      if (utf8_need_ != 0) {
        if (b >= utf8_lo_ && b <= utf8_hi_) {
          ++p;
          utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3f);
          utf8_lo_ = 0x80;
          utf8_hi_ = 0xbf;
          if (--utf8_need_ == 0) print(utf8_cp_);
          continue;
        }
        // A broken sequence: one replacement, and the byte starts afresh.
        utf8_need_ = 0;
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xbf;
        print(kReplacement);
        continue;
      }
      if (b >= 0x20 && b < 0x7f) {
        const uint8_t* q = screen_scan::end_of_printable(p + 1, end);
        print_ascii(p, static_cast<size_t>(q - p));
        p = q;
        continue;
      }
      ++p;
      if (b >= 0x80) {
        if (b >= 0xc2 && b <= 0xdf) {
          utf8_need_ = 1;
          utf8_cp_ = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
          utf8_need_ = 2;
          utf8_cp_ = b & 0x0f;
          if (b == 0xe0) utf8_lo_ = 0xa0;
          if (b == 0xed) utf8_hi_ = 0x9f;  // no surrogates
        } else if (b >= 0xf0 && b <= 0xf4) {
          utf8_need_ = 3;
          utf8_cp_ = b & 0x07;
          if (b == 0xf0) utf8_lo_ = 0x90;
          if (b == 0xf4) utf8_hi_ = 0x8f;
        } else {
          print(kReplacement);
        }
        continue;
      }
      if (b == 0x1b) {
        clear_sequence();
        if (p < end && *p == '[') {
          // The common case, a whole control sequence of parameters and
          // separators in this chunk, skips the table; anything else
          // continues through it from where this stopped.
          ++p;
          state_ = s_csi_entry;
          if (p < end && *p >= 0x3c && *p <= 0x3f) {
            marker_ = *p++;
            state_ = s_csi_param;
          }
          // Parameters accumulate in registers; an unfinished one is left
          // where param_digit continues it.
          uint32_t value = 0;
          bool started = false;
          uint8_t count = 0;
          while (p < end) {
            const uint8_t c = *p;
            if (c >= '0' && c <= '9') {
              value = std::min<uint32_t>(value * 10 + (c - '0'), kMaxParamValue);
              started = true;
            } else if (c == ';') {
              if (count < kMaxParams) params_[count] = value;
              if (count <= kMaxParams) ++count;
              value = 0;
              started = false;
            } else {
              break;
            }
            ++p;
          }
          if (started) {
            if (count < kMaxParams) params_[count] = value;
            if (count <= kMaxParams) ++count;
          }
          param_count_ = count;
          param_started_ = started;
          if (count != 0 || started) state_ = s_csi_param;
          if (p < end && *p >= 0x40 && *p <= 0x7e) {
            state_ = s_ground;
            finish_params();
            csi_dispatch(*p++);
          }
          continue;
        }
        state_ = s_escape;
        continue;
      }
      if (b != 0x7f) execute(b);
      continue;
    }
    ++p;
    const Transition t = kTable[state_][kClasses[b]];
    switch (t.action) {
      case a_none:
        break;
      case a_execute:
        execute(b);
        break;
      case a_clear:
        clear_sequence();
        break;
      case a_collect:
        if (intermediates_ == 0) intermediate_ = b;
        if (intermediates_ < 255) ++intermediates_;
        break;
      case a_marker:
        marker_ = b;
        break;
      case a_digit:
        param_digit(b);
        break;
      case a_separator:
      case a_subparameter:
        param_separator(b);
        break;
      case a_esc_dispatch:
        esc_dispatch(b);
        break;
      case a_csi_dispatch:
        finish_params();
        csi_dispatch(b);
        break;
    }
    state_ = t.next;
  }
}

uint32_t Terminal::param(size_t i, uint32_t fallback) const {
  return i < param_count_ && params_[i] != 0 ? params_[i] : fallback;
}

uint32_t Terminal::count_param(size_t i) const { return param(i, 1); }

Cell Terminal::blank() const {
  Cell c;
  c.bg = cur_.pen.bg;
  return c;
}

// ---- Printing --------------------------------------------------------------

void Terminal::print_ascii(const uint8_t* p, size_t n) {
  if (insert_ || line_drawing_active(cur_.charsets)) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp = p[i];
      if (cp >= 0x5f && line_drawing_active(cur_.charsets)) cp = kLineDrawing[cp - 0x5f];
      print(cp);
    }
    return;
  }
  Cell proto;
  proto.set_style(cur_.pen);
  while (n > 0) {
    if (cur_.pending_wrap) {
      cur_.pending_wrap = false;
      carriage_return();
      index();
    }
    Cell* line = grid().line(cur_.row);
    const uint16_t col = cur_.col;
    const size_t k = std::min<size_t>(n, cols_ - col);
    split_wide(cur_.row, col, static_cast<uint16_t>(col + k));
    Cell* out = line + col;
    for (size_t i = 0; i < k; ++i) {
      store_cell(out + i, proto);
      out[i].ch = p[i];
    }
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

void Terminal::print(uint32_t cp) {
  int width = cp < 0x7f ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (width <= 0) {
    // Combining marks join the character before the cursor; other
    // zero-width code points (C1 controls among them) are dropped.
    if (cp < 0x300) return;
    uint16_t col;
    if (cur_.pending_wrap) {
      col = cur_.col;
    } else if (cur_.col > 0) {
      col = static_cast<uint16_t>(cur_.col - 1);
    } else {
      return;
    }
    Cell* line = grid().line(cur_.row);
    if (line[col].width == 0 && col > 0) --col;
    Cell& c = line[col];
    if (c.ch != 0 && c.mark_count < Cell::kMaxMarks) grid().line_marks(cur_.row)[col][c.mark_count++] = cp;
    return;
  }
  if (width > 2) width = 2;
  if (width == 2 && cols_ < 2) {
    // It can never fit: show that something was there.
    cp = kReplacement;
    width = 1;
  }
  if (cur_.pending_wrap) {
    cur_.pending_wrap = false;
    carriage_return();
    index();
  }
  if (width == 2 && cur_.col == cols_ - 1) {
    if (autowrap_) {
      clear_cells(cur_.row, cur_.col, cols_);
      carriage_return();
      index();
    } else {
      cur_.col = static_cast<uint16_t>(cols_ - 2);
    }
  }
  if (insert_) insert_cells(static_cast<uint32_t>(width));
  const uint16_t col = cur_.col;
  split_wide(cur_.row, col, static_cast<uint16_t>(col + width));
  Cell* line = grid().line(cur_.row);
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
  last_char_ = cp;
  if (col + width < cols_) {
    cur_.col = static_cast<uint16_t>(col + width);
  } else {
    cur_.col = static_cast<uint16_t>(cols_ - 1);
    cur_.pending_wrap = autowrap_;
  }
}

void Terminal::repeat(uint32_t count) {
  if (last_char_ == 0) return;  // nothing printed yet: nothing to repeat
  count = std::min(count, kMaxParamValue);
  if (last_char_ < 0x7f && !insert_ && !line_drawing_active(cur_.charsets)) {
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
  for (uint32_t i = 0; i < count; ++i) print(cp);
}

// ---- Grid operations -------------------------------------------------------

void Terminal::clear_cells(uint16_t row, uint16_t from, uint16_t to) {
  to = std::min(to, cols_);
  if (from >= to) return;
  split_wide(row, from, to);
  fill_cells(grid().line(row) + from, to - from, blank());
}

void Terminal::scroll_up(uint16_t top, uint16_t bottom, uint32_t n) {
  if (top > bottom || bottom >= rows_) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  Grid& g = grid();
  if (top == g.top && bottom == g.bottom) {
    g.shift = (g.shift + n) % height;
  } else {
    // Part of the region (IL, DL) or outside it: move the row numbers.
    g.set_region(g.top, g.bottom);
    std::rotate(g.order.begin() + top, g.order.begin() + top + n, g.order.begin() + bottom + 1);
  }
  for (uint32_t r = bottom + 1u - n; r <= bottom; ++r) clear_cells(static_cast<uint16_t>(r), 0, cols_);
}

void Terminal::scroll_down(uint16_t top, uint16_t bottom, uint32_t n) {
  if (top > bottom || bottom >= rows_) return;
  const uint32_t height = bottom - top + 1u;
  n = std::min(n, height);
  if (n == 0) return;
  Grid& g = grid();
  if (top == g.top && bottom == g.bottom) {
    g.shift = (g.shift + height - n) % height;
  } else {
    g.set_region(g.top, g.bottom);
    std::rotate(g.order.begin() + top, g.order.begin() + bottom + 1 - n, g.order.begin() + bottom + 1);
  }
  for (uint32_t r = top; r < top + n; ++r) clear_cells(static_cast<uint16_t>(r), 0, cols_);
}

void Terminal::index() {
  cur_.pending_wrap = false;
  if (cur_.row == bottom_) {
    scroll_up(top_, bottom_, 1);
  } else if (cur_.row < rows_ - 1) {
    ++cur_.row;
  }
}

void Terminal::reverse_index() {
  cur_.pending_wrap = false;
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
  cur_.pending_wrap = false;
  switch (mode) {
    case 0:
      clear_cells(cur_.row, cur_.col, cols_);
      for (uint32_t r = cur_.row + 1u; r < rows_; ++r) clear_cells(static_cast<uint16_t>(r), 0, cols_);
      break;
    case 1:
      for (uint16_t r = 0; r < cur_.row; ++r) clear_cells(r, 0, cols_);
      clear_cells(cur_.row, 0, static_cast<uint16_t>(cur_.col + 1));
      break;
    case 2:
      for (uint16_t r = 0; r < rows_; ++r) clear_cells(r, 0, cols_);
      break;
    default:
      break;  // 3 erases saved lines, and we keep none
  }
}

void Terminal::erase_line(uint32_t mode) {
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

void Terminal::insert_cells(uint32_t n) {
  cur_.pending_wrap = false;
  const uint16_t col = cur_.col;
  n = std::min<uint32_t>(n, cols_ - col);
  const auto keep = static_cast<uint16_t>(cols_ - n);  // cells from here fall off the end
  split_wide(cur_.row, col, keep);
  Cell* line = grid().line(cur_.row);
  std::copy_backward(line + col, line + keep, line + cols_);
  Marks* marks = grid().line_marks(cur_.row);
  std::copy_backward(marks + col, marks + keep, marks + cols_);
  fill_cells(line + col, n, blank());
}

void Terminal::delete_cells(uint32_t n) {
  cur_.pending_wrap = false;
  const uint16_t col = cur_.col;
  n = std::min<uint32_t>(n, cols_ - col);
  split_wide(cur_.row, col, static_cast<uint16_t>(col + n));
  Cell* line = grid().line(cur_.row);
  std::copy(line + col + n, line + cols_, line + col);
  Marks* marks = grid().line_marks(cur_.row);
  std::copy(marks + col + n, marks + cols_, marks + col);
  fill_cells(line + cols_ - n, n, blank());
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

void Terminal::tab_forward(uint32_t n) {
  cur_.pending_wrap = false;
  for (uint32_t c = cur_.col + 1u; c < cols_; ++c) {
    if (tabs_[c] && --n == 0) {
      cur_.col = static_cast<uint16_t>(c);
      return;
    }
  }
  cur_.col = static_cast<uint16_t>(cols_ - 1);
}

void Terminal::tab_backward(uint32_t n) {
  cur_.pending_wrap = false;
  for (int c = cur_.col - 1; c > 0; --c) {
    if (tabs_[static_cast<size_t>(c)] && --n == 0) {
      cur_.col = static_cast<uint16_t>(c);
      return;
    }
  }
  cur_.col = 0;
}

void Terminal::save_cursor() { (alt_active_ ? saved_alt_ : saved_main_) = cur_; }

void Terminal::restore_cursor() {
  cur_ = alt_active_ ? saved_alt_ : saved_main_;
  cur_.row = std::min<uint16_t>(cur_.row, rows_ - 1);
  cur_.col = std::min<uint16_t>(cur_.col, cols_ - 1);
}

void Terminal::switch_screen(bool alt) { alt_active_ = alt; }

void Terminal::full_reset() {
  for (Grid* g : {&main_, &alt_}) {
    std::fill(g->cells.begin(), g->cells.end(), Cell{});
    for (uint32_t r = 0; r < rows_; ++r) g->order[r] = r;
    g->shift = 0;
  }
  reset_tabs(0);
  alt_active_ = false;
  cur_ = saved_main_ = saved_alt_ = Cursor{};
  set_region(0, static_cast<uint16_t>(rows_ - 1));
  autowrap_ = true;
  insert_ = false;
  cursor_visible_ = true;
  cursor_style_ = 0;
  modes_ = InputModes{};
  last_char_ = 0;
}

void Terminal::soft_reset() {
  cursor_visible_ = true;
  insert_ = false;
  autowrap_ = true;
  cur_.origin = false;
  cur_.pen = Style{};
  cur_.charsets = 0;
  cur_.pending_wrap = false;
  modes_.app_cursor_keys = false;
  modes_.app_keypad = false;
  set_region(0, static_cast<uint16_t>(rows_ - 1));
  (alt_active_ ? saved_alt_ : saved_main_) = Cursor{};
}

// ---- Controls and sequences -------------------------------------------------

void Terminal::execute(uint8_t b) {
  switch (b) {
    case 0x08:  // BS
      // From the pending-wrap state too: the cursor sits on the last column.
      if (cur_.col > 0) --cur_.col;
      cur_.pending_wrap = false;
      break;
    case 0x09:  // HT
      tab_forward(1);
      break;
    case 0x0a:  // LF
    case 0x0b:  // VT
    case 0x0c:  // FF
      index();
      break;
    case 0x0d:  // CR
      carriage_return();
      break;
    case 0x0e:  // SO: G1 into use
      cur_.charsets |= kShiftOut;
      break;
    case 0x0f:  // SI: G0 into use
      cur_.charsets &= static_cast<uint8_t>(~kShiftOut);
      break;
    default:
      break;  // BEL and the rest: nothing on the screen
  }
}

void Terminal::esc_dispatch(uint8_t final) {
  if (intermediates_ == 1 && (intermediate_ == '(' || intermediate_ == ')')) {
    const uint8_t bit = intermediate_ == '(' ? kG0Drawing : kG1Drawing;
    if (final == '0') {
      cur_.charsets |= bit;
    } else {
      cur_.charsets &= static_cast<uint8_t>(~bit);
    }
    return;
  }
  if (intermediates_ == 1 && intermediate_ == '#' && final == '8') {
    // DECALN: fill the screen with 'E'.
    set_region(0, static_cast<uint16_t>(rows_ - 1));
    Cell e;
    e.ch = 'E';
    for (uint16_t r = 0; r < rows_; ++r) std::fill(grid().line(r), grid().line(r) + cols_, e);
    cur_.origin = false;
    move_to(0, 0);
    return;
  }
  if (intermediates_ != 0) return;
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

void Terminal::set_mode(bool private_marker, bool on) {
  for (size_t i = 0; i < param_count_; ++i) {
    const uint32_t mode = params_[i];
    if (!private_marker) {
      if (mode == 4) insert_ = on;
      continue;
    }
    switch (mode) {
      case 1:
        modes_.app_cursor_keys = on;
        break;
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
      case 9:
      case 1000:
      case 1002:
      case 1003: {
        const MouseMode m = mode == 9      ? MouseMode::x10
                            : mode == 1000 ? MouseMode::normal
                            : mode == 1002 ? MouseMode::button
                                           : MouseMode::any;
        if (on) {
          modes_.mouse = m;
        } else {
          modes_.mouse = MouseMode::none;
        }
        break;
      }
      case 1004:
        modes_.focus_events = on;
        break;
      case 66:  // DECNKM: the keypad as DECKPAM/DECKPNM set it
        modes_.app_keypad = on;
        break;
      case 1005:
      case 1006:
      case 1015:
      case 1016: {
        const MouseEncoding e = mode == 1005   ? MouseEncoding::utf8
                                : mode == 1006 ? MouseEncoding::sgr
                                : mode == 1015 ? MouseEncoding::urxvt
                                               : MouseEncoding::sgr_pixels;
        if (on) {
          modes_.mouse_encoding = e;
        } else if (modes_.mouse_encoding == e) {
          modes_.mouse_encoding = MouseEncoding::x10;
        }
        break;
      }
      case 2004:
        modes_.bracketed_paste = on;
        break;
      case 47:
      case 1047:
        if (on) {
          switch_screen(true);
        } else if (alt_active_) {
          if (mode == 1047) erase_display(2);
          switch_screen(false);
        }
        break;
      case 1048:
        if (on) {
          save_cursor();
        } else {
          restore_cursor();
        }
        break;
      case 1049:
        // As xterm: entering saves the cursor of the screen in use and
        // clears the alternate screen even when already on it; leaving
        // restores the main screen's cursor even when already there.
        if (on) {
          save_cursor();
          switch_screen(true);
          const Cell b = blank();
          std::fill(alt_.cells.begin(), alt_.cells.end(), b);
        } else {
          switch_screen(false);
          restore_cursor();
        }
        break;
      default:
        break;
    }
  }
}

void Terminal::sgr() {
  Style& s = cur_.pen;
  if (param_count_ == 0) {
    s = Style{};
    return;
  }
  const auto is_sub = [this](size_t i) { return i < param_count_ && (sub_mask_ >> i & 1u); };
  // An extended colour at i (38, 48, 58), in either the ';' or the ':' form.
  // Returns the index of the last parameter it used.
  const auto extended = [&](size_t i, Color* out) -> size_t {
    if (is_sub(i + 1)) {
      size_t j = i + 1;
      while (is_sub(j + 1)) ++j;
      const size_t n = j - i;  // subparameters
      if (params_[i + 1] == 5 && n >= 2) {
        *out = Color::indexed(static_cast<uint8_t>(std::min<uint32_t>(params_[i + 2], 255)));
      } else if (params_[i + 1] == 2 && n >= 4) {
        const size_t k = n >= 5 ? i + 3 : i + 2;  // with or without a colour-space id
        *out = Color::true_color(static_cast<uint8_t>(std::min<uint32_t>(params_[k], 255)),
                                 static_cast<uint8_t>(std::min<uint32_t>(params_[k + 1], 255)),
                                 static_cast<uint8_t>(std::min<uint32_t>(params_[k + 2], 255)));
      }
      return j;
    }
    if (i + 1 >= param_count_) return param_count_;
    if (params_[i + 1] == 5) {
      if (i + 2 >= param_count_) return param_count_;
      *out = Color::indexed(static_cast<uint8_t>(std::min<uint32_t>(params_[i + 2], 255)));
      return i + 2;
    }
    if (params_[i + 1] == 2) {
      if (i + 4 >= param_count_) return param_count_;
      *out = Color::true_color(static_cast<uint8_t>(std::min<uint32_t>(params_[i + 2], 255)),
                               static_cast<uint8_t>(std::min<uint32_t>(params_[i + 3], 255)),
                               static_cast<uint8_t>(std::min<uint32_t>(params_[i + 4], 255)));
      return i + 4;
    }
    return param_count_;  // unknown colour kind: the rest is not trusted
  };
  for (size_t i = 0; i < param_count_; ++i) {
    if (is_sub(i)) continue;
    const uint32_t v = params_[i];
    switch (v) {
      case 0:
        s = Style{};
        break;
      case 1:
        s.attrs |= attr_bold;
        break;
      case 2:
        s.attrs |= attr_faint;
        break;
      case 3:
        s.attrs |= attr_italic;
        break;
      case 4:
        // 4:0 is "no underline"; every other style counts as underlined.
        if (is_sub(i + 1) && params_[i + 1] == 0) {
          s.attrs &= static_cast<uint16_t>(~attr_underline);
        } else {
          s.attrs |= attr_underline;
        }
        break;
      case 5:
      case 6:
        s.attrs |= attr_blink;
        break;
      case 7:
        s.attrs |= attr_reverse;
        break;
      case 8:
        s.attrs |= attr_conceal;
        break;
      case 9:
        s.attrs |= attr_strike;
        break;
      case 21:
        s.attrs |= attr_underline;
        break;
      case 22:
        s.attrs &= static_cast<uint16_t>(~(attr_bold | attr_faint));
        break;
      case 23:
        s.attrs &= static_cast<uint16_t>(~attr_italic);
        break;
      case 24:
        s.attrs &= static_cast<uint16_t>(~attr_underline);
        break;
      case 25:
        s.attrs &= static_cast<uint16_t>(~attr_blink);
        break;
      case 27:
        s.attrs &= static_cast<uint16_t>(~attr_reverse);
        break;
      case 28:
        s.attrs &= static_cast<uint16_t>(~attr_conceal);
        break;
      case 29:
        s.attrs &= static_cast<uint16_t>(~attr_strike);
        break;
      case 38:
        i = extended(i, &s.fg);
        break;
      case 39:
        s.fg = Color::none();
        break;
      case 48:
        i = extended(i, &s.bg);
        break;
      case 49:
        s.bg = Color::none();
        break;
      case 58: {
        Color ignored;
        i = extended(i, &ignored);  // underline colour: consumed, not kept
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          s.fg = Color::indexed(static_cast<uint8_t>(v - 30));
        } else if (v >= 40 && v <= 47) {
          s.bg = Color::indexed(static_cast<uint8_t>(v - 40));
        } else if (v >= 90 && v <= 97) {
          s.fg = Color::indexed(static_cast<uint8_t>(v - 90 + 8));
        } else if (v >= 100 && v <= 107) {
          s.bg = Color::indexed(static_cast<uint8_t>(v - 100 + 8));
        }
        break;
    }
  }
}

void Terminal::csi_dispatch(uint8_t final) {
  if (final == 'm' && marker_ == 0 && intermediates_ == 0) {
    sgr();  // by far the most common sequence
    return;
  }
  if (marker_ == '?') {
    if (intermediates_ != 0) return;
    switch (final) {
      case 'h':
        set_mode(true, true);
        break;
      case 'l':
        set_mode(true, false);
        break;
      case 'J':  // DECSED: no protected cells here, so a plain erase
        erase_display(param(0, 0));
        break;
      case 'K':
        erase_line(param(0, 0));
        break;
      default:
        break;  // DECRQM and friends expect answers; the client's terminal gives them
    }
    return;
  }
  if (marker_ != 0) return;  // '>', '=', '<': queries and private settings
  if (intermediates_ != 0) {
    if (intermediates_ == 1 && intermediate_ == '!' && final == 'p') soft_reset();
    // DECSCUSR: the cursor's shape, which a repaint puts back.
    if (intermediates_ == 1 && intermediate_ == ' ' && final == 'q' && param(0, 0) <= 6) {
      cursor_style_ = static_cast<uint8_t>(param(0, 0));
    }
    return;
  }
  const int n = static_cast<int>(count_param(0));
  switch (final) {
    case '@':
      insert_cells(count_param(0));
      break;
    case 'A':
      move_rows(-n);
      break;
    case 'B':
    case 'e':
      move_rows(n);
      break;
    case 'C':
    case 'a':
      cur_.col = static_cast<uint16_t>(std::min<int>(cur_.col + n, cols_ - 1));
      cur_.pending_wrap = false;
      break;
    case 'D':
      cur_.col = static_cast<uint16_t>(std::max<int>(cur_.col - n, 0));
      cur_.pending_wrap = false;
      break;
    case 'E':
      move_rows(n);
      carriage_return();
      break;
    case 'F':
      move_rows(-n);
      carriage_return();
      break;
    case 'G':
    case '`':
      cur_.col = static_cast<uint16_t>(std::min<int>(n - 1, cols_ - 1));
      cur_.pending_wrap = false;
      break;
    case 'H':
    case 'f':
      move_to(static_cast<int>(count_param(0)) - 1, static_cast<int>(count_param(1)) - 1);
      break;
    case 'I':
      tab_forward(count_param(0));
      break;
    case 'J':
      erase_display(param(0, 0));
      break;
    case 'K':
      erase_line(param(0, 0));
      break;
    case 'L':
      insert_lines(count_param(0));
      break;
    case 'M':
      delete_lines(count_param(0));
      break;
    case 'P':
      delete_cells(count_param(0));
      break;
    case 'S':
      scroll_up(top_, bottom_, count_param(0));
      break;
    case 'T':
      if (param_count_ <= 1) scroll_down(top_, bottom_, count_param(0));
      break;
    case 'X': {
      cur_.pending_wrap = false;
      const uint32_t end = std::min<uint32_t>(cur_.col + count_param(0), cols_);
      clear_cells(cur_.row, cur_.col, static_cast<uint16_t>(end));
      break;
    }
    case 'Z':
      tab_backward(count_param(0));
      break;
    case 'b':
      repeat(count_param(0));
      break;
    case 'd': {
      const int col = cur_.col;
      move_to(n - 1, col);
      break;
    }
    case 'g':
      if (param(0, 0) == 0) {
        tabs_[cur_.col] = 0;
      } else if (param(0, 0) == 3) {
        std::fill(tabs_.begin(), tabs_.end(), 0);
      }
      break;
    case 'h':
      set_mode(false, true);
      break;
    case 'l':
      set_mode(false, false);
      break;
    case 'm':
      sgr();
      break;
    case 'r': {
      const uint32_t top = param(0, 1);
      const uint32_t bottom = std::min<uint32_t>(param(1, rows_), rows_);
      if (top < bottom) {
        set_region(static_cast<uint16_t>(top - 1), static_cast<uint16_t>(bottom - 1));
        move_to(0, 0);
      }
      break;
    }
    case 's':
      save_cursor();
      break;
    case 'u':
      restore_cursor();
      break;
    default:
      break;  // DA, DSR, window operations: answered by the client's terminal
  }
}

bool Terminal::consistent() const {
  if (rows_ == 0 || cols_ == 0 || uint32_t{rows_} * cols_ > kMaxTerminalCells) return false;
  if (top_ > bottom_ || bottom_ >= rows_ || tabs_.size() != cols_) return false;
  for (const Cursor* c : {&cur_, &saved_main_, &saved_alt_}) {
    if (c->row >= rows_ || c->col >= cols_) return false;
  }
  if (cur_.pending_wrap && (!autowrap_ || cur_.col != cols_ - 1)) return false;
  for (const Grid* g : {&main_, &alt_}) {
    if (g->cols != cols_ || g->cells.size() != size_t{rows_} * cols_ || g->marks.size() != g->cells.size() ||
        g->order.size() != rows_ || g->top != top_ || g->bottom != bottom_ ||
        g->shift > (bottom_ - top_ + 0u)) {
      return false;
    }
    std::vector<bool> seen(rows_, false);
    for (uint32_t r : g->order) {
      if (r >= rows_ || seen[r]) return false;
      seen[r] = true;
    }
    for (uint16_t r = 0; r < rows_; ++r) {
      const Cell* line = g->line(r);
      for (uint16_t c = 0; c < cols_; ++c) {
        const uint8_t w = line[c].width;
        if (w > 2 || line[c].mark_count > Cell::kMaxMarks) return false;
        if (w == 0 && (c == 0 || line[c - 1].width != 2)) return false;
        if (w == 2 && (c + 1 >= cols_ || line[c + 1].width != 0)) return false;
      }
    }
  }
  return true;
}

// ---- Output ------------------------------------------------------------------

std::string Terminal::formatted(bool region_follows) const {
  std::string out;
  out.reserve((alt_active_ ? 2u : 1u) * size_t{rows_} * cols_ + 64);
  // The terminal may come with any state its last program left: hide the
  // cursor while painting, reset the pen, the scroll region, origin mode,
  // autowrap, insert mode and the character sets that painting relies on,
  // then clear the screen.
  const auto reset = [&out] {
    out += "\x1b[?25l\x1b[0m\x1b[r\x1b[?6l\x1b[?7h\x1b[4l\x1b(B\x1b)B\x0f\x1b[H\x1b[2J";
  };
  Style pen;
  const auto paint = [&](const Grid& g) {
    for (uint16_t r = 0; r < rows_; ++r) {
      const Cell* line = g.line(r);
      int last = cols_ - 1;
      // Trailing blanks of the default style are what the cleared screen
      // shows already, whether never written, erased or written as spaces
      // (a repaint writes spaces where it must print a blank).
      while (last >= 0 && line[last].width == 1 && is_blank_text(line[last]) && line[last].style() == Style{}) {
        --last;
      }
      if (last < 0) continue;
      out += "\x1b[";
      append_uint(out, r + 1u);
      out.push_back('H');
      for (int c = 0; c <= last; ++c) {
        const Cell& cell = line[c];
        if (cell.width == 0) continue;
        if (!(cell.style() == pen)) {
          pen = cell.style();
          append_sgr(out, pen);
        }
        append_cell_text(out, cell, g.line_marks(r)[c]);
      }
    }
  };
  // Places a cursor with its pen and character sets. A cursor waiting to
  // wrap at the last column is put there the only way a terminal gets into
  // that state: by printing the last character of the row again (autowrap
  // is on, insert mode off and G0 ASCII while this runs).
  const auto place = [&](const Grid& g, const Cursor& at, bool pending_wrap) {
    const uint16_t col =
        pending_wrap && g.line(at.row)[at.col].width == 0 ? static_cast<uint16_t>(at.col - 1) : at.col;
    out += "\x1b[";
    append_uint(out, at.row + 1u);
    out.push_back(';');
    append_uint(out, col + 1u);
    out.push_back('H');
    if (pending_wrap) {
      const Cell& cell = g.line(at.row)[col];
      if (!(cell.style() == pen)) {
        pen = cell.style();
        append_sgr(out, pen);
      }
      append_cell_text(out, cell, g.line_marks(at.row)[col]);
    }
    if (!(pen == at.pen)) {
      pen = at.pen;
      append_sgr(out, pen);
    }
    if (at.charsets & kG0Drawing) out += "\x1b(0";
    if (at.charsets & kG1Drawing) out += "\x1b)0";
    if (at.charsets & kShiftOut) out += "\x0e";
  };
  // A saved cursor is handed over by saving it there (`save`: DECSC, or
  // DECSET 1049 for the main screen's): its state is put in place, saved,
  // and undone. The region is the whole screen here, so origin mode does
  // not move a position.
  const auto hand_over = [&](const Grid& g, const Cursor& saved, const char* save) {
    if (saved.origin) out += "\x1b[?6h";
    place(g, saved, saved.pending_wrap);
    out += save;
    if (saved.origin) out += "\x1b[?6l";
    if (saved.charsets != 0) out += "\x1b(B\x1b)B\x0f";
  };
  const auto set_tabs = [&] {
    out += "\x1b[3g";
    for (uint32_t c = 1; c < cols_; ++c) {
      if (!tabs_[c]) continue;
      out += "\x1b[";
      append_uint(out, c + 1);
      out += "G\x1bH";
    }
  };
  // Under the alternate screen lies the main one, which the terminal shows
  // again when the program leaves: it is painted first, on the main
  // screen, and its saved cursor goes with the switch back. It is left out
  // when it would take more than half of what a repaint may be sent in.
  bool main_painted = false;
  if (alt_active_) {
    const size_t start = out.size();
    out += "\x1b[?1049l";
    reset();
    set_tabs();
    paint(main_);
    hand_over(main_, saved_main_, "\x1b[?1049h");
    main_painted = out.size() - start <= kMaxMainScreenRepaint;
    if (!main_painted) out.resize(start);
    pen = Style{};
  }
  reset();
  if (!main_painted) set_tabs();
  const Grid& g = grid();
  paint(g);
  hand_over(g, alt_active_ ? saved_alt_ : saved_main_, "\x1b" "7");
  // With the region the whole screen, origin mode leaves positions as they are.
  if (cur_.origin && !region_follows) out += "\x1b[?6h";
  place(g, cur_, cur_.pending_wrap && !region_follows);
  if (!autowrap_) out += "\x1b[?7l";
  if (insert_) out += "\x1b[4h";
  // Every input mode is set both ways: the terminal's own may be anything.
  out += modes_.app_keypad ? "\x1b=" : "\x1b>";
  out += modes_.app_cursor_keys ? "\x1b[?1h" : "\x1b[?1l";
  out += modes_.bracketed_paste ? "\x1b[?2004h" : "\x1b[?2004l";
  out += modes_.focus_events ? "\x1b[?1004h" : "\x1b[?1004l";
  // Some terminals keep each mouse mode and encoding as a flag of its own:
  // all off first, then the one in use.
  out += "\x1b[?9;1000;1002;1003;1005;1006;1015;1016l";
  if (modes_.mouse != MouseMode::none) {
    out += modes_.mouse == MouseMode::x10      ? "\x1b[?9h"
           : modes_.mouse == MouseMode::normal ? "\x1b[?1000h"
           : modes_.mouse == MouseMode::button ? "\x1b[?1002h"
                                               : "\x1b[?1003h";
  }
  switch (modes_.mouse_encoding) {
    case MouseEncoding::x10:
      break;
    case MouseEncoding::utf8:
      out += "\x1b[?1005h";
      break;
    case MouseEncoding::sgr:
      out += "\x1b[?1006h";
      break;
    case MouseEncoding::urxvt:
      out += "\x1b[?1015h";
      break;
    case MouseEncoding::sgr_pixels:
      out += "\x1b[?1016h";
      break;
  }
  out += "\x1b[";
  append_uint(out, cursor_style_);
  out += " q";
  if (cursor_visible_) out += "\x1b[?25h";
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
