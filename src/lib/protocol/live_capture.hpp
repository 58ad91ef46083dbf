// A session's output as its worker holds it now, asked over its control
// socket; no persisted file stands in for it.
#pragma once

#include <string>

#include "lib/base/error.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

// What the worker answers a capture (or a screen capture) with, in one
// exchange whose answer is followed by one data frame ("missing response",
// "missing capture data", "expected capture data").
Result<std::string> live_capture(const SessionRecord& record, const op::Capture& operation);
Result<std::string> live_capture(const SessionRecord& record, const op::CaptureScreen& operation);

// The session's whole history, as live_capture gives it.
Result<std::string> capture_live_history(const SessionRecord& record);

}  // namespace vorsa
