// Reading an agent's native log from its start, record by record, without
// ever blocking on what lies at its path.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// Opens for reading without blocking: the file was seen as a regular file,
// but a FIFO put in its place must not hang the search.
Result<UniqueFd> open_without_blocking(const std::string& path);

// Hands each JSON record of the log at `path` to `take`, in file order,
// records written over several lines joined; stops when `take` returns
// false or after `max_lines` lines. A file that cannot be opened gives no
// record; a line that cannot be read or is not UTF-8 ends the reading (the
// agent may be writing it).
void for_each_log_record(const std::string& path, size_t max_lines,
                         const std::function<bool(const nlohmann::json&)>& take);

}  // namespace vorsa
