// The parser: the byte classes and transition table of the escape and
// control sequence states, and the feed loop that runs them. Printable
// text, UTF-8 and the common CSI of parameters and separators take fast
// paths in code; everything else steps through the table.
#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "lib/base/ascii.hpp"
#include "screen/byte_scan.hpp"
#include "screen/terminal.hpp"

namespace vorsa {

namespace {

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
  for (size_t b = 0; b < 256; ++b) {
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
  const auto set = [&t](uint8_t state, uint8_t cls, uint8_t action, uint8_t next) { t[state][cls] = {action, next}; };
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

}  // namespace

void Terminal::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  const uint8_t* const begin = p;
  feed_begin_ = begin;
  feed_end_ = end;
  seq_start_ = nullptr;
  char_start_ = nullptr;
  while (p < end) {
    if (state_ == s_ground) {
      p = feed_ground(p, end);
    } else {
      if (*p == 0x1b) seq_start_ = p;
      at_ = p;
      step(*p++);
    }
  }
  if (mid_sequence()) [[unlikely]]
    keep_unfinished(begin, end);
  feed_begin_ = feed_end_ = nullptr;
}

const uint8_t* Terminal::fed(const uint8_t* p) const {
  const std::less<const uint8_t*> before;
  return p != nullptr && !before(p, feed_begin_) && before(p, feed_end_) ? p : nullptr;
}

bool Terminal::at_plain_parameters() const {
  if (state_ == s_escape) return true;
  return (state_ == s_csi_entry || state_ == s_csi_param) && seq_.marker == 0;
}

// The raw bytes from the start of what is unfinished, as many as fit: a
// string and a character are written again from them (an escape sequence
// that becomes a string goes on from its ESC), a control sequence from
// what was parsed of it.
void Terminal::keep_unfinished(const uint8_t* begin, const uint8_t* end) {
  const uint8_t* start = state_ == s_ground ? char_start_ : seq_start_;
  if (start != nullptr) {
    unfinished_length_ = 0;
    begin = start;
  }
  const size_t n = std::min<size_t>(static_cast<size_t>(end - begin), kMaxUnfinishedBytes - unfinished_length_);
  std::copy_n(begin, n, unfinished_.begin() + unfinished_length_);
  unfinished_length_ = static_cast<uint16_t>(unfinished_length_ + n);
}

std::string Terminal::unfinished() const {
  std::string out;
  if (!mid_sequence()) return out;
  if (state_ == s_ground || state_ == s_osc_string || state_ == s_dcs_string) {
    out.assign(reinterpret_cast<const char*>(unfinished_.data()), unfinished_length_);
    return out;
  }
  out.push_back('\x1b');
  if (state_ == s_escape) return out;
  if (state_ == s_escape_intermediate) {
    out.push_back(static_cast<char>(seq_.intermediate));
    return out;
  }
  out.push_back('[');
  if (seq_.marker != 0) out.push_back(static_cast<char>(seq_.marker));
  // As parsed: every value (an empty one as 0) with its separator, and the
  // separator after the last one when no digit followed it yet.
  const size_t shown = std::min<size_t>(seq_.count, Sequence::kMaxParams);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back(seq_.is_sub(i) ? ':' : ';');
    out += std::to_string(seq_.params[i]);
  }
  if (seq_.count > Sequence::kMaxParams) {
    out.push_back(';');  // one more, which the parser drops with what follows
  } else if (seq_.count > 0 && !seq_.started) {
    const bool sub = seq_.count < Sequence::kMaxParams && (seq_.sub_mask >> seq_.count & 1u) != 0;
    out.push_back(sub ? ':' : ';');
  }
  if (state_ == s_csi_intermediate) out.push_back(static_cast<char>(seq_.intermediate));
  // Whatever put the parser there, a byte that keeps it ignoring the rest.
  if (state_ == s_csi_ignore) out.push_back('<');
  return out;
}

// One step in the ground state: a run of printable ASCII, a UTF-8 byte, a
// control, or the start of a sequence.
const uint8_t* Terminal::feed_ground(const uint8_t* p, const uint8_t* end) {
  const uint8_t b = *p;
  if (utf8_.pending()) {
    switch (utf8_.feed(b)) {
      case Utf8Decoder::Step::done:
        print_at_ = char_start_ != nullptr ? char_start_ : feed_begin_;
        print(utf8_.code_point());
        follows_character_ = true;
        return p + 1;
      case Utf8Decoder::Step::broken:
        print_at_ = nullptr;
        print(kReplacementCharacter);
        follows_character_ = true;
        return p;  // the byte starts afresh
      default:
        return p + 1;
    }
  }
  if (b >= 0x20 && b < 0x7f) {
    const uint8_t* q = screen_scan::end_of_printable(p + 1, end);
    print_ascii(p, static_cast<size_t>(q - p));
    follows_character_ = true;
    return q;
  }
  ++p;
  if (b >= 0x80) {
    char_start_ = p - 1;
    print_at_ = char_start_;
    if (utf8_.feed(b) == Utf8Decoder::Step::invalid) {
      print(kReplacementCharacter);
      follows_character_ = true;
    }
  } else if (b == 0x1b) {
    seq_start_ = p - 1;
    seq_.clear();
    if (p < end && *p == '[') return feed_csi(p + 1, end);
    state_ = s_escape;
  } else if (b != 0x7f) {
    at_ = p - 1;
    dispatch(ControlKind::c0, b);
  }
  return p;
}

// After ESC [: the common case, a whole control sequence of parameters and
// separators in this chunk, skips the table; anything else continues
// through it from where this stopped.
const uint8_t* Terminal::feed_csi(const uint8_t* p, const uint8_t* end) {
  state_ = s_csi_entry;
  if (p < end && *p >= 0x3c && *p <= 0x3f) {
    seq_.marker = *p++;
    state_ = s_csi_param;
  }
  // Parameters accumulate in registers; an unfinished one is left where
  // Sequence::digit continues it.
  uint32_t value = 0;
  bool started = false;
  uint8_t count = 0;
  while (p < end) {
    const uint8_t c = *p;
    if (is_ascii_digit(static_cast<char>(c))) {
      value = std::min<uint32_t>(value * 10 + (c - '0'), Sequence::kMaxParamValue);
      started = true;
    } else if (c == ';') {
      if (count < Sequence::kMaxParams) seq_.params[count] = value;
      if (count <= Sequence::kMaxParams) ++count;
      value = 0;
      started = false;
    } else {
      break;
    }
    ++p;
  }
  if (started) {
    if (count < Sequence::kMaxParams) seq_.params[count] = value;
    if (count <= Sequence::kMaxParams) ++count;
  }
  seq_.count = count;
  seq_.started = started;
  if (count != 0 || started) state_ = s_csi_param;
  if (p < end && *p >= 0x40 && *p <= 0x7e) {
    state_ = s_ground;
    seq_.finish();
    at_ = p;
    dispatch(ControlKind::csi, *p++);
  }
  return p;
}

// One byte outside the ground state, through the table.
void Terminal::step(uint8_t b) {
  const Transition t = kTable[state_][kClasses[b]];
  switch (t.action) {
    case a_none:
      break;
    case a_execute:
      dispatch(ControlKind::c0, b);
      break;
    case a_clear:
      seq_.clear();
      break;
    case a_collect:
      seq_.collect(b);
      break;
    case a_marker:
      seq_.marker = b;
      break;
    case a_digit:
      seq_.digit(b);
      break;
    case a_separator:
    case a_subparameter:
      seq_.separator(b);
      break;
    case a_esc_dispatch:
      dispatch(ControlKind::escape, b);
      break;
    case a_csi_dispatch:
      seq_.finish();
      dispatch(ControlKind::csi, b);
      break;
  }
  // A string is no character either.
  if (t.next >= s_osc_string) follows_character_ = false;
  state_ = t.next;
}

}  // namespace vorsa
