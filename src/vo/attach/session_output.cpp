#include "vo/attach/session_output.hpp"

#include <string>

#include "vo/attach/terminal_guard.hpp"
#include "vo/attach/terminal_layout.hpp"

namespace vorsa {

Status replace_screen(AttachShared& s, std::string_view replay) {
  return s.geometry.with([&](TermGeom& g) {
    std::string bytes(s.terminal_output ? terminal_reset_bytes() : std::string_view());
    // The reset erased the bar and gave the region back the whole screen:
    // laid out again, the terminal scrolls the replay above the status row.
    g.bar_row = 0;
    g.drawn.reset();
    return s.screen.with([&](SessionScreen& screen) {
      // The reset and the layout leave the terminal as a screen starts:
      // cleared, the cursor home, the pen reset, ASCII, autowrap on.
      screen = SessionScreen();
      if (g.rows != 0) {
        bytes += layout_bytes(g, g.rows, g.cols, screen);
        screen.start(content_rows(g.rows), g.cols);
      }
      bytes += screen.relay(replay).bytes;
      return s.term_out.write_locked(bytes);
    });
  });
}

Result<SessionScreen::Relayed> relay_output(AttachShared& s, std::string_view bytes) {
  return s.screen.with([&](SessionScreen& screen) -> Result<SessionScreen::Relayed> {
    const SessionScreen::Relayed relayed = screen.relay(bytes);
    TRY(s.term_out.write_locked(relayed.bytes));
    return relayed;
  });
}

}  // namespace vorsa
