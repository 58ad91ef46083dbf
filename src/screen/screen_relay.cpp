#include "screen/screen_relay.hpp"

#include <algorithm>
#include <functional>

#include "screen/sgr.hpp"

namespace vorsa {

namespace {

// A C0 control that a terminal executes inside a sequence, which goes on.
bool is_inner_control(uint8_t b) { return b < 0x20 && b != 0x1b && b != 0x18 && b != 0x1a; }

void append_region(std::string& out, uint32_t top, uint16_t bottom) {
  out += "\x1b[";
  append_uint(out, top);
  out.push_back(';');
  append_uint(out, bottom);
  out.push_back('r');
}

// CAN: the terminal's parser drops the sequence it is in.
constexpr char kCancel = '\x18';

}  // namespace

// A move to the last column, where the cursor waits to wrap: it ends the
// terminal's waiting, whatever its rules, and changes nothing else.
std::string ScreenRelay::last_column() const {
  std::string out = "\x1b[";
  append_uint(out, terminal_->cols());
  out.push_back('G');
  return out;
}

// The terminal's region, once a reset took its whole screen for it: the
// session's rows again (which puts the cursor home), and the cursor back
// where the emulator has it when that is elsewhere.
std::string ScreenRelay::session_region() const {
  std::string out;
  append_region(out, 1, clamp_rows_);
  const CursorPosition at = terminal_->cursor();
  if (at.row != 0 || at.col != 0) {
    out += "\x1b[";
    append_uint(out, at.row + 1u);
    out.push_back(';');
    append_uint(out, at.col + 1u);
    out.push_back('H');
  }
  return out;
}

ScreenRelay::ScreenRelay(uint16_t rows, uint16_t cols, uint16_t clamp_rows)
    : terminal_(std::make_unique<Terminal>(rows, cols)), clamp_rows_(std::max<uint16_t>(clamp_rows, 1)) {
  terminal_->set_observer(this);
}

void ScreenRelay::resize(uint16_t rows, uint16_t cols, uint16_t clamp_rows) {
  terminal_->resize(rows, cols);
  clamp_rows_ = std::max<uint16_t>(clamp_rows, 1);
}

ScreenRelay::Relayed ScreenRelay::relay(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = begin + bytes.size();
  begin_ = from_ = begin;
  replaced_ = erased_at_ = nullptr;
  out_.clear();
  layout_changed_ = false;
  // What was held goes first, unless the sequence it starts is rewritten.
  copying_ = !held_.empty();
  out_.swap(held_);
  held_at_ = 0;
  // Every switch counts, not only the screen the chunk ends on: entering
  // the alternate screen clears the bar with it, even when the chunk left
  // it first.
  const uint32_t switches = terminal_->screen_switches();
  terminal_->feed(bytes);
  if (terminal_->screen_switches() != switches) layout_changed_ = true;

  Relayed r;
  r.layout_changed = layout_changed_;
  const Terminal& t = *terminal_;
  if (t.in_sequence() ? t.at_plain_parameters() : t.mid_sequence()) {
    r.bytes = keep_held(end);
  } else if (copying_ || !dropped_.empty()) {
    emit_to(end);
    r.bytes = out_;
  } else {
    r.bytes = bytes;
  }
  dropped_.clear();
  begin_ = from_ = replaced_ = erased_at_ = nullptr;
  return r;
}

// The sequence or character cut off at the end is held: the bytes before
// it go out.
std::string_view ScreenRelay::keep_held(const uint8_t* end) {
  const uint8_t* start = terminal_->unfinished_start();
  if (start == nullptr) {
    // It began in an earlier chunk and this one only continued it: what
    // was held of it is all out_ has from held_at_ on.
    held_.assign(out_, held_at_);
    out_.resize(held_at_);
    append_raw(begin_, end, held_);
    copying_ = true;
  } else {
    if (copying_ || !dropped_.empty() || held_.size() + static_cast<size_t>(end - start) > kMaxHeldBytes) {
      emit_to(start);
    }
    append_raw(start, end, held_);
  }
  if (held_.size() > kMaxHeldBytes) {
    // Too long to keep: the controls in it go now, and the sequence is
    // kept as parsed.
    for (char c : held_) {
      if (is_inner_control(static_cast<uint8_t>(c))) out_.push_back(c);
    }
    held_ = terminal_->unfinished();
  }
  if (copying_) return out_;
  return {reinterpret_cast<const char*>(begin_), static_cast<size_t>(start - begin_)};
}

bool ScreenRelay::holding_sequence() const {
  return !held_.empty() && terminal_->in_sequence() &&
         std::none_of(held_.begin(), held_.end(), [](char c) { return is_inner_control(static_cast<uint8_t>(c)); });
}

bool ScreenRelay::stuck_at_bottom() const {
  const Terminal& t = *terminal_;
  return t.cursor().row + 1u == clamp_rows_ && t.cursor().row > t.scroll_bottom();
}

bool ScreenRelay::move_passes_bottom(uint32_t n, uint32_t* allowed) const {
  const Terminal& t = *terminal_;
  const uint32_t row = t.cursor().row;
  if (row <= t.scroll_bottom() || row + 1u > clamp_rows_) return false;
  *allowed = clamp_rows_ - 1u - row;
  return n > *allowed;
}

// The bytes dropped come in stream order: one walk over both.
void ScreenRelay::append_raw(const uint8_t* from, const uint8_t* to, std::string& out) const {
  auto next = std::lower_bound(dropped_.begin(), dropped_.end(), from, std::less<const uint8_t*>());
  const uint8_t* run = from;
  for (; next != dropped_.end() && std::less<const uint8_t*>()(*next, to); ++next) {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(*next - run));
    run = *next + 1;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(to - run));
}

void ScreenRelay::append_controls(const uint8_t* from, const uint8_t* to, std::string& out) const {
  auto next = std::lower_bound(dropped_.begin(), dropped_.end(), from, std::less<const uint8_t*>());
  for (const uint8_t* p = from; p < to; ++p) {
    if (next != dropped_.end() && *next == p) {
      ++next;
    } else if (is_inner_control(*p)) {
      out.push_back(static_cast<char>(*p));
    }
  }
}

void ScreenRelay::emit_to(const uint8_t* to) {
  append_raw(from_, to, out_);
  from_ = to;
  copying_ = true;
}

void ScreenRelay::replace_sequence(const uint8_t* at, std::string_view text) {
  if (const uint8_t* start = terminal_->sequence_start(); start != nullptr) {
    emit_to(start);
    append_controls(start, at, out_);
  } else {
    // It began in the held bytes, all that out_ has from held_at_ on.
    const std::string held = out_.substr(held_at_);
    out_.resize(held_at_);
    for (char c : held) {
      if (is_inner_control(static_cast<uint8_t>(c))) out_.push_back(c);
    }
    append_controls(begin_, at, out_);
    copying_ = true;
  }
  replaced_ = at;
  replaced_out_ = out_.size();
  out_ += text;
  from_ = at + 1;
}

// Nothing of this chunk went out yet, and out_ holds what was held of the
// sequence or character that the chunk continues.
void ScreenRelay::put_before_held(std::string_view text) {
  out_.insert(held_at_, text);
  held_at_ += text.size();
}

void ScreenRelay::drop(const uint8_t* at) {
  if (!terminal_->in_sequence()) {
    emit_to(at);
    from_ = at + 1;
    replaced_ = at;
    replaced_out_ = out_.size();
    return;
  }
  // It goes out with the sequence, or not at all.
  dropped_.push_back(at);
}

// `text` goes out right before the control that ends at `at`, which the
// emulator has just acted on. Inside a sequence it cannot go where a
// control in it was, and the controls before that one in the sequence
// changed nothing it depends on, so it goes before the sequence, or when
// the terminal has that already, the sequence is cancelled there and begun
// again after it.
void ScreenRelay::put_before(ControlKind kind, const uint8_t* at, std::string_view text) {
  if (at == replaced_) {
    out_.insert(replaced_out_, text);
  } else if (kind == ControlKind::c0 && !terminal_->in_sequence()) {
    emit_to(at);
    out_ += text;
  } else if (const uint8_t* start = terminal_->sequence_start(); start != nullptr) {
    emit_to(start);
    out_ += text;
  } else if (from_ == begin_ && copying_) {
    put_before_held(text);
  } else {
    emit_to(at);
    out_.push_back(kCancel);
    out_ += text;
    out_ += terminal_->unfinished();
  }
}

// Terminals differ in what ends a wait to wrap: some keep it through
// erasing, inserting and deleting characters, a move left, a relative move
// along the row, a vertical position or a line feed, so that the next
// character goes on a row below, and some act on the last column while
// waiting where others act past it. Where the emulator's wait ended, the
// terminal's is ended too before the control acts, so that the control
// meets the same cursor in both; but for controls that set the column
// themselves, and the resets after which the region is set again.
void ScreenRelay::wait_ended(ControlKind kind, const uint8_t* at) {
  const Sequence& seq = terminal_->sequence();
  const bool plain = seq.marker == 0 && seq.intermediates == 0;
  bool sets_column = false;
  switch (kind) {
    case ControlKind::c0:
      sets_column = *at == '\r';
      break;
    case ControlKind::escape:
      sets_column = (plain && (*at == 'E' || *at == 'c')) || (seq.intermediate == '#' && *at == '8');
      break;
    case ControlKind::csi:
      sets_column = (plain && std::string_view("HfG`EFr").find(static_cast<char>(*at)) != std::string_view::npos) ||
                    (*at == 'p' && seq.intermediate == '!');
      break;
  }
  // A wide character erased before the control left the cursor there.
  if (!sets_column && at != erased_at_) put_before(kind, at, last_column());
}

void ScreenRelay::line_feed(const uint8_t* at) {
  if (stuck_at_bottom()) drop(at);
}

// Which saved cursor a restore takes, and what of it, differs between
// terminals: the session's cursor state is set again after it.
void ScreenRelay::cursor_restored(const uint8_t* at) {
  emit_to(at + 1);
  out_ += terminal_->origin_mode() ? "\x1b[?6h" : "\x1b[?6l";
  out_ += "\x1b[0m\x1b(B\x1b)B\x0f";
  out_ += terminal_->resume();
}

// Where the emulator wraps a character in place, the terminal is sent to
// the start of the row first; a wide character that does not fit in the
// last column clears that column as it wraps.
void ScreenRelay::wrap(const uint8_t* at) {
  if (at == nullptr || !stuck_at_bottom()) return;
  const std::string_view text = terminal_->pending_wrap() ? "\r" : "\x1b[K\r";
  if (at == begin_ && from_ == begin_ && copying_) {
    put_before_held(text);  // a character that began in them
    return;
  }
  emit_to(at);
  out_ += text;
}

void ScreenRelay::escape(uint8_t final, const uint8_t* at) {
  if (final == 'c' || final == '8') {
    // A full reset and a screen alignment give the terminal its whole
    // screen as the region; some terminals keep origin mode through an
    // alignment.
    layout_changed_ = true;
    emit_to(at + 1);
    if (final == '8' && terminal_->origin_mode()) out_ += "\x1b[?6l";
    append_region(out_, 1, clamp_rows_);
  } else if (stuck_at_bottom()) {
    replace_sequence(at, final == 'E' ? "\r" : "");
  }
}

// A repetition (CSI b) of `n`. Where the terminal's last character is not
// the session's (something else was printed since), the first goes as the
// character itself. From below the region, where its wraps reach the
// session's last row (the emulator's wrap in place there, the terminal's
// would go on down), it is cut at each of those, which becomes what
// wrap() writes; rows written over whole once are the same however often
// they are written again, so at most one goes before the last. With
// nothing to repeat (nothing printed since the start or a reset), it goes
// nowhere: the terminal may have something.
void ScreenRelay::repetition(uint32_t n, const uint8_t* at) {
  const Terminal& t = *terminal_;
  const auto width = static_cast<uint32_t>(t.repeat_width());
  if (width == 0) {
    replace_sequence(at, "");
    return;
  }
  std::string text;
  // Some terminals repeat only right after a character.
  const bool known = repeat_known_ && t.follows_character();
  bool spell_first = !known;
  const auto repeat = [&](uint32_t k) {
    if (k == 0) return;
    std::string again;
    if (k > (spell_first ? 1u : 0u)) {
      again = "\x1b[";
      append_uint(again, spell_first ? k - 1 : k);
      again.push_back('b');
    }
    text += spell_first ? t.repeated_text(again) : again;
    spell_first = false;
  };
  n = std::min(n, Sequence::kMaxParamValue);
  const uint32_t row = t.cursor().row;
  const uint32_t cols = t.cols();
  const uint32_t col = t.cursor().col;
  const uint32_t per_row = cols / width;
  // The characters printed before the first wrap on the last row, and
  // whether that row ends waiting to wrap or with a wide character that
  // does not fit in its last column.
  const uint32_t rows_below = row + 1u > clamp_rows_ ? 0 : clamp_rows_ - 1u - row;
  const uint32_t first = (t.pending_wrap() ? 0 : (cols - col) / width) + rows_below * per_row;
  const bool ends_waiting = rows_below > 0 ? cols % width == 0 : t.pending_wrap() || (cols - col) % width == 0;
  if (!t.autowrap() || row <= t.scroll_bottom() || row + 1u > clamp_rows_ || n <= first) {
    if (known) return;
    repeat(n);
  } else {
    // A terminal may repeat only right after a character: each piece
    // after a wrap begins with one.
    repeat(first);
    text += ends_waiting ? "\r" : "\x1b[K\r";
    spell_first = true;
    uint32_t rest = n - first;
    if (rest > per_row) {
      repeat(per_row);
      text += cols % width == 0 ? "\r" : "\x1b[K\r";
      spell_first = true;
      rest = (rest - 1) % per_row + 1;
    }
    repeat(rest);
  }
  repeat_known_ = true;
  replace_sequence(at, text);
}

// An erase from the cursor, or an insertion or deletion of characters
// there, with the cursor on the second column of a wide character: the
// emulator blanks the whole character first, some terminals only the
// column erased, and a wide character then stands over the next. The
// character is erased whole before it, in its own colours.
void ScreenRelay::erase_at(uint8_t final, const uint8_t* at) {
  const Terminal& t = *terminal_;
  const CursorPosition c = t.cursor();
  if (c.col == 0 || t.cell(c.row, c.col).width != 0) return;
  if ((final == 'K' || final == 'J') && t.sequence().param(0, 0) != 0) return;  // from the row's start on
  std::string text = "\x1b[";
  append_uint(text, c.col);
  text.push_back('G');
  const Style style = t.style(c.row, static_cast<uint16_t>(c.col - 1));
  if (style != t.pen()) append_sgr(text, style);
  text += "\x1b[2X";
  if (style != t.pen()) append_sgr(text, t.pen());
  text += "\x1b[";
  append_uint(text, c.col + 1u);
  text.push_back('G');
  put_before(ControlKind::csi, at, text);
  erased_at_ = at;
}

void ScreenRelay::control_sequence(uint8_t final, const uint8_t* at) {
  const Sequence& seq = terminal_->sequence();
  if (final == 'J') layout_changed_ = true;  // whatever its marker
  if (final == 'p' && seq.marker == 0 && seq.intermediates == 1 && seq.intermediate == '!') {
    // A soft reset gives the terminal its whole screen as the region, and
    // leaves the cursor where it was. Terminals differ in what else it
    // resets, or ignore it: what the emulator's resets is reset after it.
    layout_changed_ = true;
    emit_to(at + 1);
    out_ += terminal_->soft_reset_effects();
    out_ += session_region();
    return;
  }
  if (seq.intermediates == 0 && (seq.marker == 0 || (seq.marker == '?' && (final == 'K' || final == 'J')))) {
    if (std::string_view("KJXP@").find(static_cast<char>(final)) != std::string_view::npos) {
      erase_at(final, at);
      return;
    }
  }
  if (seq.marker != 0 || seq.intermediates != 0) return;
  std::string text;
  if (final == 'b') {
    repetition(seq.count_param(0), at);
    return;
  }
  if (final == 'L' || final == 'M') {
    // The session ignores them outside its region; a terminal may not,
    // and move the rows below, the bar among them.
    const uint16_t row = terminal_->cursor().row;
    if (row >= terminal_->scroll_top() && row <= terminal_->scroll_bottom()) return;
  } else if (final == 'r') {
    const uint32_t top = seq.param(0, 1);
    if (seq.count == 0 || (top == 1 && seq.param(1, terminal_->rows()) == terminal_->rows())) layout_changed_ = true;
    // The bottom of a region defaults to the terminal's last row, which is
    // not the session's.
    if (seq.param(1, 0) != 0 && seq.param(1, 0) <= clamp_rows_) return;
    append_region(text, top, clamp_rows_);
  } else if (final == 'H' || final == 'f' || final == 'd') {
    if (seq.param(0, 1) <= clamp_rows_) return;
    text = "\x1b[";
    append_uint(text, clamp_rows_);
    if (final != 'd' && seq.param(1, 0) != 0) {
      text.push_back(';');
      append_uint(text, seq.params[1]);
    }
    text.push_back(static_cast<char>(final));
  } else if (final == 'B' || final == 'e' || final == 'E') {
    uint32_t allowed = 0;
    if (!move_passes_bottom(seq.count_param(0), &allowed)) return;
    if (allowed != 0) {
      text = "\x1b[";
      append_uint(text, allowed);
      text.push_back(static_cast<char>(final));
    } else if (final == 'E') {
      text = "\r";
    }
  } else {
    return;
  }
  replace_sequence(at, text);
}

}  // namespace vorsa
