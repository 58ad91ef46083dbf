// The worker's diagnostic lines on standard error (worker.log).
#pragma once

#include <string_view>

namespace vorsa {

// Writes "vorsa worker: <text>\n" in one write; failures are ignored.
void log_worker_line(std::string_view text);

}  // namespace vorsa
