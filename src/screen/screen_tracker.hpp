// The worker's rendered model of the session's terminal: our own terminal
// emulator (no scrollback) plus the last alternate-screen state. The
// output hub owns one and uses it only under its lock; every output chunk
// goes through `process` in stream order. The emulator is the one account
// of the screen: its scroll region and origin mode are what a repaint
// sets, and what it counts of the region and the display is what a layout
// change reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "screen/geometry.hpp"

namespace vorsa {

class Terminal;  // screen/terminal.hpp

// A screen-layout change found in one output chunk.
struct LayoutChange {
  bool alt_screen = false;     // on the alternate screen after the chunk
  bool margins_reset = false;  // the chunk set the scroll region to the whole screen
  bool erase_reset = false;    // the chunk erased the display (CSI ... J)
  bool operator==(const LayoutChange&) const = default;
};

class ScreenTracker {
 public:
  // The size is defaulted and checked as by validate_size.
  static Result<ScreenTracker> create(uint16_t rows, uint16_t cols);

  ScreenTracker(ScreenTracker&&) noexcept;
  ScreenTracker& operator=(ScreenTracker&&) noexcept;
  ~ScreenTracker();

  // Feeds the chunk to the emulator, and reports a change when a sequence
  // in it set the region to the whole screen or erased the display, or the
  // alternate-screen state differs from the one after the previous chunk.
  // Never fails; allocates nothing.
  std::optional<LayoutChange> process(std::string_view bytes);

  // Applies the size rule (same error; nothing changes on error) and
  // resizes the emulator, which resets its scroll region.
  Status try_set_size(uint16_t rows, uint16_t cols);

  // A repaint of the current screen for a fresh terminal: ESC[?1049h when
  // on the alternate screen, then the screen's cells with their attributes,
  // the cursor, its visibility and the input modes, then the emulator's
  // scroll region and the cursor again when the region is not the whole
  // screen (in origin mode, and waiting to wrap, when it is).
  std::string snapshot() const;
  // What brings a terminal that got the snapshot to where the emulator's
  // parser stands inside a sequence or a character that the output has
  // not finished yet (see Terminal::unfinished); empty between them.
  std::string unfinished() const;

  // The plain text of the grid in use (the alternate grid while the
  // alternate screen is active): one line per row, trailing blanks of each
  // row dropped, rows joined by "\n", trailing empty rows dropped, no final
  // newline. This is exactly what `screen.txt` holds.
  std::string contents() const;

  bool alt_screen() const;
  TerminalSize size() const;
  CursorPosition cursor() const;
  const Terminal& terminal() const { return *terminal_; }

 private:
  ScreenTracker(TerminalSize size);

  std::unique_ptr<Terminal> terminal_;
  bool alt_screen_ = false;
};

}  // namespace vorsa
