// The status row of an attach.
//
// The bar is painted with the region the whole screen, so that its row is
// the last whatever the session's origin mode, in ASCII, and then the
// session's region, cursor, pen and character sets are put back as the
// SessionScreen has them: the terminal's save slot stays the session's. A
// paint never goes out while the session's output stopped inside a
// sequence; it waits for the output to end it.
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
// workspace. Control characters are not yet made visible (the paint does
// that, line feed and tab too: the bar is one row).
std::string compose_status_text(const SessionRecord& current, const std::optional<StatusResult>& status,
                                const std::optional<std::vector<SessionRecord>>& records,
                                const std::optional<std::string>& home);

// 1023B, 2K, 512M, 1.5G: units of 1024, rounded to nearest with ties to
// even.
std::string format_bytes(uint64_t n);

// The text cut at a grapheme cluster boundary and padded with spaces to
// exactly `width` columns (a width of 0 counts as 1).
std::string pad_or_truncate(std::string_view text, size_t width);

}  // namespace vorsa
