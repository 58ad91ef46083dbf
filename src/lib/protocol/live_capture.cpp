#include "lib/protocol/live_capture.hpp"

#include "lib/protocol/control_client.hpp"
#include "lib/protocol/frame.hpp"

namespace vorsa {

Result<std::string> capture_live_history(const SessionRecord& record) {
  const op::Capture operation{std::nullopt};
  UniqueFd fd = TRY(connect(record));
  TRY(exchange(fd.get(), record.id, operation, std::nullopt, "missing response"));
  auto data = TRY(read_answer(fd.get(), operation));
  if (!data) return Error("missing capture data", ErrorKind::eof);
  if (data->frame_type != kDataFrame) return Error("expected capture data", ErrorKind::protocol);
  return std::move(data->payload);
}

}  // namespace vorsa
