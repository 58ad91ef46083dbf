// The status row and the terminal layout of an attach.
//
// When the terminal has at least 3 rows, its last row is the status bar and
// the session gets the rows above it: a scroll region 1..rows-1 keeps the
// session's output off the bar, the session is told it has rows-1 rows, and
// its output reaches the terminal through the SessionScreen, which keeps it
// off the last row (a row addressed beyond the session's is clamped to its
// last) and follows what it leaves on the terminal. A workload that sets its
// own scroll region keeps it.
//
// The bar is painted with the region the whole screen, so that its row is
// the last whatever the session's origin mode, in ASCII, and then the
// session's region, cursor, pen and character sets are put back as the
// SessionScreen has them: the terminal's save slot stays the session's. A
// paint never goes out while the session's output stopped inside a
// sequence; it waits for the output to end it.
//
// A layout erases a bar that a terminal which grew left among the
// session's rows, and makes sure the cursor starts inside the region:
// where the followed screen has it, or, before there is one, moved off the
// last row (the content scrolls up a line when the cursor is there). After
// a size change the terminal may have rewrapped anything: the session's
// screen is fetched again from the worker, as a fresh attach gets it.
//
// The bar reads, in reverse video:
//   tag:engine[/profile][ -> foreground] [workspace]  mem M[/L]  |  1:a* 2:b(exited)
// The foreground program and the memory figure come from a `status` request
// to the worker, the session list from the registry; those queries run on
// the status-tick thread (and the input thread after a failed switch),
// never on the frame loop that writes the session's output. The frame loop
// repaints the last text composed for the session and asks the tick thread
// for a fresh one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/protocol/results.hpp"
#include "vo/attach/attach_state.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa {

// Sets the scroll region for a terminal of `rows` x `cols` (1..rows-1, or
// the whole screen below 3 rows) and erases a bar left above the last row,
// and records the geometry, in one write under the geometry's lock. The
// cursor is put back where the session's screen, when it is followed (at
// the new size), has it, with its region; otherwise it is saved and
// restored around the region, and lifted off the last row. A failed write
// is ignored.
void apply_terminal_layout(AttachShared& s, uint16_t rows, uint16_t cols);

// The screen handed to another session: the terminal reset (on a
// terminal), the layout of the terminal as last measured, and `replay` (as
// session output, the session's screen started afresh), as one write; the
// write's failure.
Status replace_screen(AttachShared& s, std::string_view replay);

// Writes session output to the terminal through the SessionScreen.
// Returns what it asks of the bar (see SessionScreen::Relayed), or the
// write's failure.
Result<SessionScreen::Relayed> relay_output(AttachShared& s, std::string_view bytes);

// Where the normal status text comes from.
enum class StatusQueries {
  ask,     // a status request to the worker and a registry listing
  cached,  // the text last composed for this session, no queries
};

// Paints the status row unless there is none or, without `force`, the row
// would look exactly as last painted. True when it painted. A transient
// message younger than 2 s replaces the normal text.
bool draw_status_bar(AttachShared& s, bool force, StatusQueries queries = StatusQueries::ask);

// The normal status text of `current`, from the worker's status result and
// the registry's records when they could be had; `home` shortens the
// workspace. Control characters are not yet replaced.
std::string compose_status_text(const SessionRecord& current, const std::optional<StatusResult>& status,
                                const std::optional<std::vector<SessionRecord>>& records,
                                const std::optional<std::string>& home);

// Every control character (U+0000..U+001F, U+007F..U+009F) as "?".
std::string replace_controls(std::string_view text);

// 1023B, 2K, 512M, 1.5G: units of 1024, rounded to nearest with ties to
// even.
std::string format_bytes(uint64_t n);

// The text cut at a grapheme cluster boundary and padded with spaces to
// exactly `width` columns (a width of 0 counts as 1).
std::string pad_or_truncate(std::string_view text, size_t width);

// Every 200 ms: the terminal's size; on a change, the followed screen's
// rows, the layout, and the session's screen fetched again from the worker
// at the new size (only a resize message when that fails). `last`: the size
// measured at the start of the attach.
void run_resize_poll(const std::shared_ptr<AttachShared>& s, std::optional<WindowSize> last);

// Every 150 ms: draws the bar once output has been quiet for 450 ms, paints
// it unconditionally about every 3 s, and at once when the frame loop asks
// for a fresh text.
void run_status_tick(const std::shared_ptr<AttachShared>& s);

}  // namespace vorsa
