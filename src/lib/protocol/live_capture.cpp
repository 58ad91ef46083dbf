/*
 * Fetches a session's output over a connection of its own: one request goes out, its response is
 * awaited, and the payload of the data frame after it is returned. The public functions differ
 * only in the operation they hand to the shared template.
 */
#include "lib/protocol/live_capture.hpp"

#include "lib/protocol/control_client.hpp"
#include "lib/protocol/frame.hpp"

namespace vorsa {

namespace {

template <class Op>
Result<std::string> capture_exchange(const SessionRecord& record, const Op& operation) {
  UniqueFd fd = TRY(connect(record));
  TRY(exchange(fd.get(), record.id, operation, std::nullopt, "missing response"));
  auto data = TRY(read_answer(fd.get(), operation));
  // No frame at all is an error; a data frame with an empty payload is a success and gives an
  // empty string.
  if (!data) return Error("missing capture data", ErrorKind::eof);
  if (data->frame_type != kDataFrame) return Error("expected capture data", ErrorKind::protocol);
  return std::move(data->payload);
}

}  // namespace

Result<std::string> live_capture(const SessionRecord& record, const op::Capture& operation) {
  return capture_exchange(record, operation);
}

Result<std::string> live_capture(const SessionRecord& record, const op::CaptureScreen& operation) {
  return capture_exchange(record, operation);
}

Result<std::string> capture_live_history(const SessionRecord& record) {
  return live_capture(record, op::Capture{std::nullopt});
}

}  // namespace vorsa
