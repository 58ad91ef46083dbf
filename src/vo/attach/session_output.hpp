// The session's output on its way to the terminal of an attach: written
// through the SessionScreen, and a new screen when the attach moves to
// another session or fetches the screen again.
#pragma once

#include <string_view>

#include "lib/base/error.hpp"
#include "vo/attach/attach_state.hpp"

namespace vorsa {

// The screen handed to another session: the terminal reset (on a
// terminal), the layout of the terminal as last measured, and `replay` (as
// session output, the session's screen started afresh), as one write; the
// write's failure.
Status replace_screen(AttachShared& s, std::string_view replay);

// Writes session output to the terminal through the SessionScreen.
// Returns what it asks of the bar (see SessionScreen::Relayed), or the
// write's failure.
Result<SessionScreen::Relayed> relay_output(AttachShared& s, std::string_view bytes);

}  // namespace vorsa
