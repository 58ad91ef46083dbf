// The worker's diagnostic lines on standard error (worker.log).
#pragma once

#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

// Writes "vorsa worker: <text>\n" in one write; failures are ignored.
void log_worker_line(std::string_view text);
// "vorsa worker: <activity>: <error chain>\n", as log_worker_line.
void report_worker_failure(std::string_view activity, const Error& error);
// Any whole line on standard error, in one write; failures are ignored.
void write_stderr_line(std::string_view line);

}  // namespace vorsa
