// The terminal layout of an attach.
//
// When the terminal has at least 3 rows, its last row is the status bar and
// the session gets the rows above it: a scroll region 1..rows-1 keeps the
// session's output off the bar, the session is told it has rows-1 rows, and
// its output reaches the terminal through the SessionScreen, which keeps it
// off the last row (a row addressed beyond the session's is clamped to its
// last) and follows what it leaves on the terminal. A workload that sets its
// own scroll region keeps it.
//
// A layout erases a bar that a terminal which grew left among the
// session's rows, and makes sure the cursor starts inside the region:
// where the followed screen has it, or, before there is one, moved off the
// last row (the content scrolls up a line when the cursor is there). After
// a size change the terminal may have rewrapped anything: the session's
// screen is fetched again from the worker, as a fresh attach gets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vo/attach/attach_state.hpp"

namespace vorsa {

// Shared with the bar's paint.
// DECSC and DECRC (ESC 7, ESC 8): a layout leaves the cursor where it was.
// They are the session's once its screen is followed: a paint then puts
// the cursor back from there.
inline constexpr std::string_view kSaveCursor = "\0337";
inline constexpr std::string_view kRestoreCursor = "\0338";
// The scroll region back to the whole screen. Row numbers are then those of
// the screen even in origin mode, which counts them from the region's top.
inline constexpr std::string_view kWholeScreen = "\x1b[r";

// Sets the scroll region for a terminal of `rows` x `cols` (1..rows-1, or
// the whole screen below 3 rows) and erases a bar left above the last row,
// and records the geometry, in one write under the geometry's lock. The
// cursor is put back where the session's screen, when it is followed (at
// the new size), has it, with its region; otherwise it is saved and
// restored around the region, and lifted off the last row. A failed write
// is ignored.
void apply_terminal_layout(AttachShared& s, uint16_t rows, uint16_t cols);

// The layout of a terminal of `rows` x `cols`, with `g` brought up to it.
// With the session's screen followed (and already of the new size), the
// session's region and cursor are put back from there.
std::string layout_bytes(TermGeom& g, uint16_t rows, uint16_t cols, const SessionScreen& screen);

}  // namespace vorsa
