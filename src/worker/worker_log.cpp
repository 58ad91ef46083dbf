#include "worker/worker_log.hpp"

#include <unistd.h>

#include <string>

#include "lib/sys/fd.hpp"

namespace vorsa {

void log_worker_line(std::string_view text) {
  std::string line = "vorsa worker: ";
  line.append(text);
  line.push_back('\n');
  write_stderr_line(line);
}

void report_worker_failure(std::string_view activity, const Error& error) {
  log_worker_line(cat(activity, ": ", error.to_string()));
}

void write_stderr_line(std::string_view line) {
  // One call per line: diagnostic lines of concurrent threads must not
  // interleave in worker.log. A failure has nowhere else to go.
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace vorsa
