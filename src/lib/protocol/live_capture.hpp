// A session's output as its worker holds it now, asked over its control
// socket; no persisted file stands in for it.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// The session's whole history, in one exchange whose answer is followed by
// one data frame ("missing response", "missing capture data", "expected
// capture data").
Result<std::string> capture_live_history(const SessionRecord& record);

}  // namespace vorsa
