// The terminal's state machine: what each control, escape sequence and
// control sequence does to the cursor, the modes and the grids, and what
// an observer is told of them.
#include <algorithm>
#include <string_view>

#include "screen/sgr.hpp"
#include "screen/terminal.hpp"

namespace vorsa {

namespace {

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
