#include "worker/entered_input.hpp"

#include <termios.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "lib/base/ascii.hpp"
#include "lib/fs/atomic_write.hpp"

namespace vorsa {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kTab = 0x09;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kCtrlW = 0x17;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1a;
constexpr unsigned char kDel = 0x7f;
// The codes of keys without text (arrows, function keys, modifiers) in the
// keyboard protocol that sends every key as a code: Unicode's private use.
constexpr uint32_t kPrivateKeysFirst = 57344;
constexpr uint32_t kPrivateKeysLast = 63743;
// Longer CSI sequences than this are no key a terminal sends: what is kept
// of one only tells the paste markers and reports apart.
constexpr size_t kMaxSequence = 32;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The number that field `index` (fields split at ";", sub-fields at ":")
// of a CSI's parameters starts with; none when it has no digits.
std::optional<uint32_t> csi_number(std::string_view parameters, size_t index) {
  for (; index > 0; --index) {
    const size_t semicolon = parameters.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    parameters.remove_prefix(semicolon + 1);
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; digits < parameters.size() && digits < 7 && is_ascii_digit(parameters[digits]); ++digits) {
    value = value * 10 + static_cast<uint32_t>(parameters[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The key of a key sequence that encodes a key by its code (CSI code u, or
// CSI 27 ; modifiers ; code ~), as terminals send keys when a program asks
// for them so.
std::optional<uint32_t> encoded_key(std::string_view parameters, unsigned char final_byte) {
  if (final_byte == 'u') return csi_number(parameters, 0);
  if (final_byte == '~' && csi_number(parameters, 0) == 27u) return csi_number(parameters, 2);
  return std::nullopt;
}

// Whether a CSI key only moves the cursor within the line or deletes under
// it: Left, Right, Home and End (CSI [1;mods] D/C/H/F, CSI 1/4/7/8 ~) and
// Delete (CSI 3 ~), with any modifiers.
bool moves_within_line(std::string_view parameters, unsigned char final_byte) {
  const std::optional<uint32_t> first = csi_number(parameters, 0);
  if (final_byte == 'C' || final_byte == 'D' || final_byte == 'H' || final_byte == 'F') {
    return parameters.empty() || first == 1u;
  }
  return final_byte == '~' && first && (*first == 1 || *first == 3 || *first == 4 || *first == 7 || *first == 8);
}

}  // namespace

void LineAssembler::feed(std::string_view bytes, Assembled& out) {
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
      case State::text:
        text_byte(c, out);
        break;
      case State::escape:
        escape_byte(c, out);
        break;
      case State::csi:
        csi_byte(c, out);
        break;
      case State::ss3:  // ESC O and one key: arrows and F1-F4 of an application keypad
        state_ = State::text;
        edit_key(c == 'C' || c == 'D' || c == 'H' || c == 'F');
        break;
      case State::report:
        if (c == 0x07 || c == kCan || c == kSub) state_ = State::text;
        if (c == kEsc) state_ = State::report_escape;
        if (c == '\r' || c == '\n') {
          // No answer holds a line break: it was Alt+key and a typed line.
          state_ = State::text;
          unseen_text_ = true;
          end_line(out);
        }
        break;
      case State::report_escape:  // ESC \ ends the string
        state_ = c == '\\' ? State::text : State::report;
        break;
      case State::mouse:
        if (--mouse_bytes_ == 0) state_ = State::text;
        break;
    }
  }
}

void LineAssembler::escape_byte(unsigned char c, Assembled& out) {
  if (c == '[') {
    state_ = State::csi;
    sequence_.clear();
  } else if (c == 'O') {
    state_ = State::ss3;
  } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    state_ = State::report;  // a terminal's answer in a string (colours, ...)
  } else if (c == '\r' || c == '\n') {
    state_ = State::text;
    end_line(out);
  } else if (c != kEsc) {  // Alt+key; ESC ESC stays an escape
    state_ = State::text;
    unsure_ = true;
  } else {
    escape_key();  // the first of the two, alone
  }
}

void LineAssembler::escape_key() {
  // On an empty line one Escape changes nothing (an agent stops its turn);
  // a second one may bring back an earlier prompt to edit.
  if (line_.empty() && !escaped_) {
    escaped_ = true;
  } else {
    unsure_ = true;
  }
}

void LineAssembler::edit_key(bool within_line) {
  // Moving the cursor within an empty line, or deleting at its end, leaves
  // it empty; any other key may fill it (a history entry, a completion).
  if (!(within_line && line_.empty())) unsure_ = true;
}

void LineAssembler::csi_byte(unsigned char c, Assembled& out) {
  if (c >= 0x40 && c <= 0x7e) {
    state_ = State::text;
    csi_final(c, out);
  } else if (c == kEsc) {
    state_ = State::escape;
    unsure_ = true;
  } else if (c == kCan || c == kSub) {
    state_ = State::text;
    unsure_ = true;
  } else if (c >= 0x20 && sequence_.size() < kMaxSequence) {
    sequence_.push_back(static_cast<char>(c));
  }
}

void LineAssembler::csi_final(unsigned char final_byte, Assembled& out) {
  if (auto key = encoded_key(sequence_, final_byte)) {
    if (*key == '\r') {
      end_line(out);  // Enter with a modifier: a new line within one prompt
    } else if (*key > ' ' && *key != kDel && (*key < kPrivateKeysFirst || *key > kPrivateKeysLast)) {
      unseen_text_ = true;  // text that the bytes carry only as a code
    } else if (*key == kEsc) {
      escape_key();
    } else {
      unsure_ = true;
    }
  } else if (final_byte == '~' && sequence_ == "200") {
    pasting_ = true;
  } else if (final_byte == '~' && sequence_ == "201") {
    pasting_ = false;
  } else if ((final_byte == 'I' || final_byte == 'O') && sequence_.empty()) {
    // focus in and out
  } else if (sequence_.starts_with('?') || sequence_.starts_with('>') || sequence_.starts_with('=') ||
             final_byte == 'R' || final_byte == 'n') {
    // a terminal's answer to a program's question (attributes, modes,
    // cursor position, status)
  } else if (final_byte == 'M' && sequence_.empty()) {
    state_ = State::mouse;  // X10 form: three raw bytes follow
    mouse_bytes_ = 3;
  } else if ((final_byte == 'M' || final_byte == 'm') && sequence_.starts_with('<')) {
    // SGR mouse report
  } else {
    edit_key(moves_within_line(sequence_, final_byte));
  }
}

void LineAssembler::text_byte(unsigned char c, Assembled& out) {
  if (c == '\r' || c == '\n') {
    end_line(out);
  } else if (c == kEsc) {
    state_ = State::escape;
  } else if (c == kBackspace || c == kDel) {
    // One character: its continuation bytes, then its lead byte.
    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xc0) == 0x80) line_.pop_back();
    if (!line_.empty()) line_.pop_back();
  } else if (c == kCtrlU) {
    line_.clear();
  } else if (c == kCtrlW) {
    while (!line_.empty() && is_blank(line_.back())) line_.pop_back();
    while (!line_.empty() && !is_blank(line_.back())) line_.pop_back();
  } else if (c == kCtrlC) {
    line_.clear();
    unsure_ = false;
    unseen_text_ = false;
    escaped_ = false;
  } else if (c == kTab && pasting_) {
    line_.push_back('\t');
  } else if (c < 0x20) {
    // In a paste a control character is only dropped; typed, it is an
    // editing key whose effect the bytes do not show.
    if (!pasting_) unsure_ = true;
  } else if (line_.size() < kMaxAssembledLine) {
    line_.push_back(static_cast<char>(c));
  } else {
    unsure_ = true;
  }
}

void LineAssembler::end_line(Assembled& out) {
  if (unseen_text_ || (unsure_ && !line_.empty())) {
    ++out.unknown;
  } else if (!line_.empty()) {
    out.lines.push_back(line_);
  }
  line_.clear();
  unsure_ = false;
  unseen_text_ = false;
  escaped_ = false;
}

void LineAssembler::end_of_write() {
  // A terminal writes an answer whole: one cut off by the write's end was
  // typed (Alt+key and what followed), as is an ESC alone (the Escape key).
  if (state_ == State::escape) {
    escape_key();
  } else if (state_ == State::report || state_ == State::report_escape) {
    unseen_text_ = true;
  } else {
    return;
  }
  state_ = State::text;
}

void LineAssembler::hidden() {
  line_.clear();
  unsure_ = false;
  unseen_text_ = false;
  escaped_ = false;
  state_ = State::text;
}

bool terminal_hides_input(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return true;
  return (t.c_lflag & ECHO) == 0 && (t.c_lflag & ICANON) != 0;
}

EnteredInput::EnteredInput(std::string path) : path_(std::move(path)) {}

void EnteredInput::typed(std::string_view bytes, bool hidden) {
  auto state = state_.lock();
  if (hidden) {
    state->assembler.hidden();
    return;
  }
  LineAssembler::Assembled entered;
  state->assembler.feed(bytes, entered);
  state->assembler.end_of_write();
  bool changed = false;
  for (const std::string& line : entered.lines) changed = state->lines.add(line) || changed;
  if (entered.unknown > 0 && state->lines.complete()) {
    state->lines.mark_incomplete();
    changed = true;
  }
  if (changed) ++state->changes;
}

EnteredLines EnteredInput::lines() { return state_.lock()->lines; }

Status EnteredInput::persist(bool at_end) {
  MutexLock write(write_lock_);
  if (ended_) return ok();
  // The record is copied only when there is something to write: most
  // rounds of the periodic flush find it unchanged.
  const uint64_t written = written_;
  uint64_t changes = 0;
  std::optional<EnteredLines> lines = state_.with([&](State& s) -> std::optional<EnteredLines> {
    if (!at_end && s.changes == written) return std::nullopt;
    changes = s.changes;
    return s.lines;
  });
  if (!lines) return ok();
  if (!at_end) lines->mark_incomplete();
  TRY(atomic_write_json_value(path_, lines->to_json_value()).context("persist entered lines"));
  written_ = changes;
  ended_ = at_end;
  return ok();
}

}  // namespace vorsa
