// The context texts with which command handlers label a failure; each is
// written here once, and the handlers wrap their errors with these. Those of
// the removals (kill, prune, forget) are written where the removals are
// (api/session_removal.hpp), that of a connect to a worker with the control
// client (api/control_client.cpp).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

// `launch-exec`: replacing the process with the resolved command.
inline std::string exec_label(std::string_view program) { return cat("exec ", lossy_utf8(program)); }

// `capture -o`: writing the captured bytes to the output file.
inline std::string write_output_label(std::string_view path) { return cat("write ", lossy_utf8(path)); }

}  // namespace vorsa
