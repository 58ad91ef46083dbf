// The two threads that keep an attach's layout and status bar current: the
// resize poll and the status tick.
#pragma once

#include <memory>
#include <optional>

#include "vo/attach/attach_state.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa {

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
