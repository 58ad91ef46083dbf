// The session's part of the user's terminal, as the attach client keeps it.
//
// While the client lays the terminal out with a status bar, every byte of
// the session's output goes through here on its way to the terminal, in
// one pass of an emulator of the session's rows and columns (ScreenRelay):
// what would reach below the session's rows is kept to them, and the
// client knows at every moment what the terminal holds there: where the
// cursor is, its pen, character sets and scroll region, and whether the
// output stopped inside a sequence. The bar's paint reads it to put all
// of that back after drawing the last row, instead of using the terminal's
// one save slot, which belongs to the session (its DECSC and DECRC).
//
// Off (the default), it follows nothing and passes the output unchanged:
// standard output is no terminal, or its size is not known.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "screen/screen_relay.hpp"
#include "screen/screen_tracker.hpp"

namespace vorsa {

class SessionScreen {
 public:
  SessionScreen() = default;

  // A screen of `rows` x `cols` as a cleared terminal has it (cursor home,
  // default pen, ASCII, no region), followed from now on.
  void start(uint16_t rows, uint16_t cols);
  // The terminal changed size: the emulator too (as the worker's does),
  // and the rows clamped to.
  void resize(uint16_t rows, uint16_t cols);
  bool following() const { return relay_ != nullptr; }

  struct Relayed {
    std::string_view bytes;  // what to write to the terminal
    // The output reset the scroll region, erased the display or switched
    // screens: the bar may be gone or outside the region.
    bool layout_changed = false;
    // A paint put off while the output was inside a sequence can be made.
    bool paint_owed = false;
  };
  // `bytes` of the session's output; the result's bytes are valid until the
  // next call.
  Relayed relay(std::string_view bytes);

  // Whether the terminal is inside a sequence or a character, where a
  // paint would be taken as part of it; the paint is then owed until the
  // output ends it.
  bool mid_sequence() const;
  void owe_paint() { paint_owed_ = true; }

  // The session's scroll region, none when it is the whole screen.
  std::optional<Margins> region() const;
  // See Terminal::resume.
  std::string resume() const;
  // The bar was printed on the terminal: the session's next repetition of
  // a character (CSI b) would repeat the bar's last one.
  void printed_elsewhere();

 private:
  std::unique_ptr<ScreenRelay> relay_;
  bool paint_owed_ = false;
};

}  // namespace vorsa
