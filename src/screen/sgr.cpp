#include "screen/sgr.hpp"

#include <algorithm>
#include <array>

namespace vorsa {

namespace {

// ---- The codes ---------------------------------------------------------------

constexpr uint16_t kUnderlineMask = attr_underline | attr_underline_style;

// An attribute code sets the bits of `mask` to `value`. An alias means the
// same as an earlier code and is never written.
struct AttrCode {
  uint8_t code;
  uint16_t mask;
  uint16_t value;
  bool alias = false;
};

constexpr AttrCode kAttrCodes[] = {
    {1, attr_bold, attr_bold},
    {2, attr_faint, attr_faint},
    {3, attr_italic, attr_italic},
    {4, kUnderlineMask, underline_attrs(Underline::single)},  // and 4:n, see kUnderlineForms
    {5, attr_blink, attr_blink},
    {6, attr_blink, attr_blink, true},
    {7, attr_reverse, attr_reverse},
    {8, attr_conceal, attr_conceal},
    {9, attr_strike, attr_strike},
    {21, kUnderlineMask, underline_attrs(Underline::double_line), true},
    {22, attr_bold | attr_faint, 0},
    {23, attr_italic, 0},
    {24, kUnderlineMask, 0},
    {25, attr_blink, 0},
    {27, attr_reverse, 0},
    {28, attr_conceal, 0},
    {29, attr_strike, 0},
    {53, attr_overline, attr_overline},
    {55, attr_overline, 0},
};

// How each underline style is written, by Underline: the ECMA-48 codes
// where there is one (every terminal that knows the style reads them), the
// 4:n form for the rest.
constexpr const char* kUnderlineForms[] = {"", "4", "21", "4:3", "4:4", "4:5"};

// A run of codes that pick palette colours `index` to `index + last - first`.
struct PaletteCodes {
  uint8_t first;
  uint8_t last;
  Color Style::*target;
  uint8_t index;
};

constexpr PaletteCodes kPaletteCodes[] = {
    {30, 37, &Style::fg, 0},
    {40, 47, &Style::bg, 0},
    {90, 97, &Style::fg, 8},
    {100, 107, &Style::bg, 8},
};

// A colour given by its parameters (5;n or 2;r;g;b, or the ':' forms), and
// the code that sets it back to the default. `colon`: written in the ':'
// form, which a terminal that does not know the code skips as a whole
// (the ';' form would have it read 5 or 2 and the rest as codes).
struct ExtendedCode {
  uint8_t code;
  uint8_t reset;
  Color Style::*target;
  bool colon = false;
};

constexpr ExtendedCode kExtendedCodes[] = {
    {38, 39, &Style::fg},
    {48, 49, &Style::bg},
    {58, 59, &Style::ul, true},
};

// ---- Lookup by code ----------------------------------------------------------

// `set`: the attribute bits of `mask` to `value`, and the colour `target`
// (when there is one) to `color`: every attribute and colour code but the
// few that read further parameters.
enum class SgrKind : uint8_t { none, set, reset, underline, extended };

struct SgrOp {
  SgrKind kind = SgrKind::none;
  uint16_t mask = 0;
  uint16_t value = 0;
  Color Style::*target = nullptr;
  Color color;
};

constexpr size_t kCodes = 108;  // every code the emulator knows is below

constexpr std::array<SgrOp, kCodes> make_ops() {
  std::array<SgrOp, kCodes> ops{};
  ops[0].kind = SgrKind::reset;
  for (const AttrCode& a : kAttrCodes) ops[a.code] = {SgrKind::set, a.mask, a.value, nullptr, {}};
  // 4 takes an underline style as a subparameter.
  ops[4].kind = SgrKind::underline;
  for (const PaletteCodes& p : kPaletteCodes) {
    for (size_t c = p.first; c <= p.last; ++c) {
      ops[c] = {SgrKind::set, 0, 0, p.target, Color::indexed(static_cast<uint8_t>(p.index + c - p.first))};
    }
  }
  for (const ExtendedCode& e : kExtendedCodes) {
    ops[e.code] = {SgrKind::extended, 0, 0, e.target, {}};
    ops[e.reset] = {SgrKind::set, 0, 0, e.target, Color::none()};
  }
  return ops;
}

constexpr std::array<SgrOp, kCodes> kOps = make_ops();

// The attribute codes a style is written with, in table order.
constexpr size_t kWrittenCount = [] {
  size_t n = 0;
  for (const AttrCode& a : kAttrCodes) n += a.value != 0 && !a.alias;
  return n;
}();

constexpr std::array<AttrCode, kWrittenCount> make_written() {
  std::array<AttrCode, kWrittenCount> w{};
  size_t n = 0;
  for (const AttrCode& a : kAttrCodes) {
    if (a.value != 0 && !a.alias) w[n++] = a;
  }
  return w;
}

constexpr std::array<AttrCode, kWrittenCount> kWrittenAttrs = make_written();

uint8_t byte(uint32_t v) { return static_cast<uint8_t>(std::min<uint32_t>(v, 255)); }

// An extended colour at i (38, 48, 58), in either the ';' or the ':' form,
// into *out. Returns the index of the last parameter it used.
size_t extended_color(const Sequence& seq, size_t i, Color* out) {
  const auto& p = seq.params;
  if (seq.is_sub(i + 1)) {
    size_t j = i + 1;
    while (seq.is_sub(j + 1)) ++j;
    const size_t n = j - i;  // subparameters
    if (p[i + 1] == 5 && n >= 2) {
      *out = Color::indexed(byte(p[i + 2]));
    } else if (p[i + 1] == 2 && n >= 4) {
      const size_t k = n >= 5 ? i + 3 : i + 2;  // with or without a colour-space id
      *out = Color::true_color(byte(p[k]), byte(p[k + 1]), byte(p[k + 2]));
    }
    return j;
  }
  if (i + 1 >= seq.count) return seq.count;
  if (p[i + 1] == 5) {
    if (i + 2 >= seq.count) return seq.count;
    *out = Color::indexed(byte(p[i + 2]));
    return i + 2;
  }
  if (p[i + 1] == 2) {
    if (i + 4 >= seq.count) return seq.count;
    *out = Color::true_color(byte(p[i + 2]), byte(p[i + 3]), byte(p[i + 4]));
    return i + 4;
  }
  return seq.count;  // unknown colour kind: the rest is not trusted
}

// The colour that `ext` sets, in the shortest form that sets it.
void append_color(std::string& out, Color c, const ExtendedCode& ext) {
  if (c.kind() == Color::default_color) return;
  out.push_back(';');
  if (c.kind() == Color::palette) {
    const uint32_t i = c.value();
    for (const PaletteCodes& p : kPaletteCodes) {
      if (p.target == ext.target && i >= p.index && i <= p.index + uint32_t{p.last} - p.first) {
        append_uint(out, p.first + i - p.index);
        return;
      }
    }
    append_uint(out, ext.code);
    out += ext.colon ? ":5:" : ";5;";
    append_uint(out, i);
    return;
  }
  const char sep = ext.colon ? ':' : ';';
  const uint32_t v = c.value();
  append_uint(out, ext.code);
  out += ext.colon ? ":2::" : ";2;";  // the ':' form with an empty colour-space id
  append_uint(out, v >> 16);
  out.push_back(sep);
  append_uint(out, (v >> 8) & 0xff);
  out.push_back(sep);
  append_uint(out, v & 0xff);
}

}  // namespace

void apply_sgr(Style& pen, const Sequence& seq) {
  if (seq.count == 0) {
    pen = Style{};
    return;
  }
  for (size_t i = 0; i < seq.count; ++i) {
    if (seq.is_sub(i)) continue;
    const uint32_t v = seq.params[i];
    if (v >= kCodes) continue;
    const SgrOp& op = kOps[v];
    if (op.kind == SgrKind::set) {  // the common case first, without a jump table
      pen.attrs = static_cast<uint16_t>((pen.attrs & ~op.mask) | op.value);
      if (op.target != nullptr) pen.*op.target = op.color;
      continue;
    }
    switch (op.kind) {
      case SgrKind::none:
      case SgrKind::set:
        break;
      case SgrKind::reset:
        pen = Style{};
        break;
      case SgrKind::underline: {
        // 4:n picks a style: 0 none, 1 single to 5 dashed; one it does not
        // know counts as single.
        Underline u = Underline::single;
        if (seq.is_sub(i + 1)) {
          const uint32_t n = seq.params[i + 1];
          u = n == 0 ? Underline::none : n <= 5 ? static_cast<Underline>(n) : Underline::single;
        }
        pen.attrs = static_cast<uint16_t>((pen.attrs & ~op.mask) | underline_attrs(u));
        break;
      }
      case SgrKind::extended:
        i = extended_color(seq, i, &(pen.*op.target));
        break;
    }
  }
}

void append_sgr(std::string& out, const Style& s) {
  out += "\x1b[0";
  if (s.attrs != 0) {
    for (const AttrCode& a : kWrittenAttrs) {
      if (a.mask == kUnderlineMask) {
        if (s.attrs & attr_underline) {
          out.push_back(';');
          out += kUnderlineForms[static_cast<size_t>(underline_of(s.attrs))];
        }
        continue;
      }
      if ((s.attrs & a.mask) != a.value) continue;
      out.push_back(';');
      append_uint(out, a.code);
    }
  }
  for (const ExtendedCode& e : kExtendedCodes) append_color(out, s.*e.target, e);
  out.push_back('m');
}

}  // namespace vorsa
