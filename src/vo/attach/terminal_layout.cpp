#include "vo/attach/terminal_layout.hpp"

namespace vorsa {

namespace {

// Index, then cursor up, with the region the whole screen: on the last row
// the content scrolls up a line (its top line into the terminal's
// scrollback) and the cursor stays on its line, now one row higher;
// anywhere else the two moves cancel out.
constexpr std::string_view kLiftOffLastRow = "\033D\x1b[A";

}  // namespace

std::string layout_bytes(TermGeom& g, uint16_t rows, uint16_t cols, const SessionScreen& screen) {
  std::string out;
  if (!screen.following()) out += kSaveCursor;
  out += kWholeScreen;
  // A terminal that grew keeps the old bar where it was, now among the
  // session's rows: it is erased. A bar on the new last row is painted
  // over; one below it is off the screen, or wherever the terminal moved
  // it as it shrank.
  if (g.bar_row != 0 && g.bar_row < rows) out += cat("\x1b[0m\x1b[", g.bar_row, ";1H\x1b[2K");
  if (screen.following()) {
    out += screen.resume();
  } else {
    out += kRestoreCursor;
  }
  if (rows >= 3 && !screen.following()) {
    // The cursor must start inside the region: left on the last row (a
    // prompt at the bottom when the attach starts, a terminal that kept it
    // there through a resize) it would stay below it, and every line the
    // session prints would land on the bar.
    out += kLiftOffLastRow;
    out += kSaveCursor;
    out += cat("\x1b[1;", rows - 1, 'r');
    out += kRestoreCursor;
  }
  if (g.bar_row != rows) g.bar_row = 0;
  g.rows = rows;
  g.cols = cols;
  g.status_enabled = rows > 2;
  return out;
}

// A terminal that refuses the layout refuses the session's output too, and
// the next write of that ends the attach with the failure.
void apply_terminal_layout(AttachShared& s, uint16_t rows, uint16_t cols) {
  s.geometry.with([&](TermGeom& g) {
    s.screen.with([&](SessionScreen& screen) { (void)s.term_out.write_locked(layout_bytes(g, rows, cols, screen)); });
  });
}

}  // namespace vorsa
