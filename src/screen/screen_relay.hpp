// A session's output on its way to a terminal that shows the session's
// screen in its top rows and keeps rows below them for itself (the attach
// client's status bar). One pass of an emulator of the session's screen
// over the bytes follows that screen, tells when the layout may have
// changed, and finds what the terminal would do differently from the
// session's screen, which is rewritten:
//
// - a row beyond the session's rows in a cursor position (CSI row ; col H
//   and f) or a vertical position (CSI row d) becomes its last row, as the
//   session's screen clamps it;
// - the bottom of a scroll region (CSI top ; bottom r) beyond the rows, or
//   left to its default (the terminal's last row), becomes the last row;
// - after a full reset (ESC c), a screen alignment (ESC # 8) and a soft
//   reset (CSI ! p), which give the terminal its whole screen as the
//   region, the region of the session's rows is set (and the cursor put
//   back where the soft reset left it);
// - on the session's last row below a smaller scroll region, where the
//   session's cursor cannot go down, a move down (LF, VT, FF, ESC D, CSI B
//   and e) is dropped, a next line (ESC E, CSI E) becomes a carriage
//   return, and a character that wraps is printed after a carriage return;
//   a move down from a row above it stops there. A repetition (CSI b)
//   that wraps there is cut into pieces that do not, with carriage returns
//   between them;
// - a control that ends the session's waiting to wrap (but for those that
//   set the column) comes after a move to the last column, which ends the
//   terminal's whatever its rules: some keep waiting through erasing a
//   line, a move left or a line feed, and act past the last column;
// - an erase from the cursor (CSI K, J), an insertion or a deletion of
//   characters (CSI @, P, X) with the cursor on the second column of a
//   wide character comes after an erase of the whole character, which the
//   session's screen blanks and some terminals keep standing;
// - after a restore of the saved cursor (ESC 8, CSI u, CSI ? 1048 l,
//   CSI ? 1049 l) the cursor, its origin mode, pen and character sets are
//   set again as the session restored them: terminals keep the cursor
//   saved with DECSC and the one saved with the alternate screen apart or
//   together, and save different parts of it;
// - after a soft reset (CSI ! p), the modes, the pen, the character sets
//   and the saved cursor it resets are set again, for terminals that reset
//   less; after a screen alignment, origin mode is turned off;
// - a repetition begins with the character itself where the terminal's
//   last printed character is not the session's, or where anything but a
//   character came since (some terminals repeat only right after one);
// - an insertion or deletion of lines (CSI L, CSI M) with the cursor
//   outside the scroll region, which the session ignores, is dropped.
//
// Everything else passes unchanged. A control sequence that may need
// rewriting, or a character, cut off at the end of a chunk is held back
// until its end arrives, so that the terminal never gets half of one; the
// controls inside a sequence that is rewritten (executed as they come) are
// written before it. How the stream is cut never changes what the terminal
// shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "screen/terminal.hpp"

namespace vorsa {

class ScreenRelay final : private FeedObserver {
 public:
  // Beyond this, a held sequence is kept as parsed (see Terminal::unfinished).
  static constexpr size_t kMaxHeldBytes = 256;

  // An emulator of `rows` x `cols` (which must satisfy validate_size) as a
  // cleared terminal has it; rows beyond `clamp_rows` (0 counts as 1) are
  // clamped.
  ScreenRelay(uint16_t rows, uint16_t cols, uint16_t clamp_rows);
  ScreenRelay(const ScreenRelay&) = delete;
  ScreenRelay& operator=(const ScreenRelay&) = delete;
  ~ScreenRelay() = default;

  // The emulator as Terminal::resize does, and the rows clamped to from
  // the next sequence on.
  void resize(uint16_t rows, uint16_t cols, uint16_t clamp_rows);

  struct Relayed {
    std::string_view bytes;  // what to write to the terminal
    // The output reset the scroll region, erased the display, reset the
    // terminal or switched screens (however often, wherever it ended).
    bool layout_changed = false;
  };
  // `bytes` of the session's output; the result's bytes are valid until the
  // next call.
  Relayed relay(std::string_view bytes);

  const Terminal& terminal() const { return *terminal_; }
  // Something else was printed on the terminal (the status bar): its next
  // repetition would repeat that.
  void printed_elsewhere() { repeat_known_ = false; }
  // The output stopped inside a control sequence that is held back: the
  // terminal has nothing of it yet, and the emulator did nothing the
  // terminal has yet to do (a control inside it, which it executed).
  bool holding_sequence() const;

 private:
  void line_feed(const uint8_t* at) override;
  void escape(uint8_t final, const uint8_t* at) override;
  void control_sequence(uint8_t final, const uint8_t* at) override;
  void wrap(const uint8_t* at) override;
  void wait_ended(ControlKind kind, const uint8_t* at) override;
  void cursor_restored(const uint8_t* at) override;

  // The cursor is on the session's last row, below the scroll region.
  bool stuck_at_bottom() const;
  // The rows a move down of `n` from the cursor may take, when it is below
  // the region (which does not stop it) and would pass the last row.
  bool move_passes_bottom(uint32_t n, uint32_t* allowed) const;
  // Writes out the bytes from from_ to `to`, but for those dropped.
  void emit_to(const uint8_t* to);
  void append_raw(const uint8_t* from, const uint8_t* to, std::string& out) const;
  void append_controls(const uint8_t* from, const uint8_t* to, std::string& out) const;
  // The sequence that ends at `at` goes as `text`, after the controls in it.
  void replace_sequence(const uint8_t* at, std::string_view text);
  // The byte at `at` (a control that moves down) goes nowhere.
  void drop(const uint8_t* at);
  void put_before_held(std::string_view text);
  void put_before(ControlKind kind, const uint8_t* at, std::string_view text);
  void repetition(uint32_t n, const uint8_t* at);
  void erase_at(uint8_t final, const uint8_t* at);
  std::string last_column() const;
  std::string session_region() const;
  std::string_view keep_held(const uint8_t* end);

  std::unique_ptr<Terminal> terminal_;
  uint16_t clamp_rows_;
  // The chunk being relayed, and what goes out of it: `out_` (once
  // copying_) followed by the chunk's bytes from from_ on.
  const uint8_t* begin_ = nullptr;
  const uint8_t* from_ = nullptr;
  bool copying_ = false;
  std::string out_;
  // Controls dropped inside a sequence not yet ended, skipped when its
  // bytes go out.
  std::vector<const uint8_t*> dropped_;
  // The control replaced or dropped last in this chunk, and where in out_
  // what goes in its place begins.
  const uint8_t* replaced_ = nullptr;
  size_t replaced_out_ = 0;
  // The control before which a wide character was erased.
  const uint8_t* erased_at_ = nullptr;
  // The bytes of the sequence cut off at the end of the last chunk; in a
  // chunk, where they start in out_ (after what goes before them).
  std::string held_;
  size_t held_at_ = 0;
  bool layout_changed_ = false;
  // The terminal's last printed character is the emulator's, which a
  // repetition repeats.
  bool repeat_known_ = true;
};

}  // namespace vorsa
