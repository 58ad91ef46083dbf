#include "worker/worker_log.hpp"

#include <string>

#include "lib/sys/fd.hpp"

namespace vorsa {

void log_worker_line(std::string_view text) {
  std::string line = "vorsa worker: ";
  line.append(text);
  line.push_back('\n');
  (void)write_all(2, line);
}

}  // namespace vorsa
