// The session's pseudo-terminal: opening a pair, sizing it, and naming the
// program in its foreground.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

struct PtyPair {
  UniqueFd master;  // kept by the worker
  UniqueFd slave;   // handed to the workload
};

// Opens a pair (read-write, not the worker's controlling terminal,
// close-on-exec) sized rows x cols; a failure of that first sizing is
// ignored.
Result<PtyPair> open_pty(uint16_t rows, uint16_t cols);

// TIOCSWINSZ with pixel sizes 0; failure: "TIOCSWINSZ" over the OS error.
Status set_winsize(int fd, uint16_t rows, uint16_t cols);

// The command name of the terminal's foreground process group leader, or
// none (no foreground group, or its /proc entry is gone).
std::optional<std::string> foreground_command(int master);

}  // namespace vorsa
