// The worker's diagnostic lines on standard error (worker.log).
#pragma once

#include <string_view>

namespace vorsa {

// Writes "vorsa worker: <text>\n" in one write; failures are ignored.
void log_worker_line(std::string_view text);
// Any whole line on standard error, in one write; failures are ignored.
void write_stderr_line(std::string_view line);

}  // namespace vorsa
