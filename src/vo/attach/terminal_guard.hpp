// The user's terminal during an attach: the one writer its threads share,
// its size, raw mode, and the reset that puts it back however the attach
// ends.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/mutex.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// Standard output shared by the attach client's threads. One mutex around
// each whole write, so that escape sequences and output chunks of different
// threads never interleave.
class SharedOutput {
 public:
  explicit SharedOutput(int fd) : fd_(fd), socket_(is_socket(fd)) {}
  SharedOutput(const SharedOutput&) = delete;
  SharedOutput& operator=(const SharedOutput&) = delete;

  // Writes all bytes under the lock (the descriptor is unbuffered, so the
  // write is also the flush); returns the write error. Once the output is
  // sealed, the bytes are dropped and the result is ok.
  Status write_locked(std::string_view bytes);
  // The last write: `bytes` as one write, then nothing more gets through.
  // The attach client's terminal reset is this write, so that no status
  // row or scroll region that another thread paints a moment later is left
  // on the user's terminal.
  Status write_final(std::string_view bytes);

 private:
  const int fd_;
  const bool socket_;
  Mutex mu_;  // held for one whole write
  bool sealed_ VORSA_GUARDED_BY(mu_) = false;
};

// The reset written when an attach ends, and before the replay of a
// session switched to: leave the alternate screen, numeric keypad, normal
// cursor keys, bracketed paste off, every mouse reporting mode and mouse
// encoding off, the scroll region back to the whole screen, attributes
// reset, screen erased, cursor home and visible. Exactly these 88 bytes.
inline constexpr std::string_view kTerminalReset =
    "\x1b[?1049l"
    "\x1b>"
    "\x1b[?1l"
    "\x1b[?2004l"
    "\x1b[?9l"
    "\x1b[?1000l"
    "\x1b[?1002l"
    "\x1b[?1003l"
    "\x1b[?1005l"
    "\x1b[?1006l"
    "\x1b[r"
    "\x1b[0m"
    "\x1b[2J"
    "\x1b[H"
    "\x1b[?25h";
static_assert(kTerminalReset.size() == 88);

// Follows the 88 bytes: autowrap on, insert mode off, origin mode off, and
// ASCII as G0 and G1 with G0 in use (shifted in). A session may leave any
// of them set; the shell afterwards would have its long lines cut at the
// right edge, what it redraws shifted, a later program's cursor addressed
// from the top of its scroll region, and its text shown as line drawing.
// Origin mode off also puts the cursor home, where the 88 bytes left it.
inline constexpr std::string_view kWritingModeReset =
    "\x1b[?7h"
    "\x1b[4l"
    "\x1b[?6l"
    "\x1b(B"
    "\x1b)B"
    "\x0f";

// Then the ways of reporting keys that agent programs switch on and that a
// shell left in them could not read its keys in. The kitty keyboard flags
// are a stack per screen: the alternate screen's is popped empty (entered
// and left for it, the erased main screen and its cursor unchanged), then
// the main screen's; a pop that empties a stack resets its flags, and no
// terminal keeps 255 entries. Then modifyOtherKeys back to the terminal's
// initial value, and focus reporting off. Terminals that know none of these
// ignore them.
inline constexpr std::string_view kKeyboardModeReset =
    "\x1b[?1049h"
    "\x1b[<255u"
    "\x1b[?1049l"
    "\x1b[<255u"
    "\x1b[>4m"
    "\x1b[?1004l";

// kTerminalReset, kWritingModeReset and kKeyboardModeReset, written as one
// piece.
std::string_view terminal_reset_bytes();

struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const WindowSize&) const = default;
};

// TIOCGWINSZ on `fd`, with a reported 0 rows taken as 24 and 0 columns as
// 80; none when the query fails.
std::optional<WindowSize> query_window_size(int fd);

// The rows left to the session on a terminal of `rows` rows: all of them
// when there is no status row (fewer than 3 rows), else all but the last.
inline uint16_t content_rows(uint16_t rows) { return rows >= 3 ? static_cast<uint16_t>(rows - 1) : rows; }

// The part of a terminal of `size` an attach lays out: all of it, or, on a
// terminal larger than a session may be (kMaxTerminalCells cells), its top
// rows, as many as leave the session (the rows above the status row, with
// `status_row`) the most rows of the full width it may have. The worker
// refuses a larger size; the rows below stay blank.
WindowSize attached_size(WindowSize size, bool status_row);

// Standard input switched to raw mode; restore() (or dropping it) puts the
// saved modes back.
class RawMode {
 public:
  // Errors: "tcgetattr" / "tcsetattr" over the system error; nothing is
  // changed when either fails.
  static Result<RawMode> enter(int fd);
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_), active_(std::exchange(o.active_, false)) {}
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { restore(); }
  // Puts the saved modes back (TCSANOW); the result is ignored. Once only.
  void restore();

 private:
  RawMode(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  struct termios saved_;
  bool active_ = true;
};

// Writes the terminal reset when dropped, as the final write of the
// attach's terminal output: whatever another thread paints afterwards is
// dropped. Exists only while standard output is a terminal.
class TerminalUiGuard {
 public:
  explicit TerminalUiGuard(SharedOutput& out) : out_(&out) {}
  TerminalUiGuard(TerminalUiGuard&& o) noexcept : out_(std::exchange(o.out_, nullptr)) {}
  TerminalUiGuard& operator=(TerminalUiGuard&&) = delete;
  TerminalUiGuard(const TerminalUiGuard&) = delete;
  ~TerminalUiGuard() {
    // A reset that cannot be written at teardown has nowhere to go: the
    // attach is ending, and the terminal it was for is what failed.
    if (out_) (void)out_->write_final(terminal_reset_bytes());
  }

 private:
  SharedOutput* out_;
};

}  // namespace vorsa
