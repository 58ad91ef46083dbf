#include "vo/attach/handshake.hpp"

#include <fcntl.h>

#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"

namespace vorsa {

Result<Established> establish(const SessionRecord& record, std::optional<uint64_t> history_bytes, bool want_screen,
                              std::optional<WindowSize> size, const ControlTimeouts& timeouts) {
  UniqueFd fd = TRY(connect_path(record.socket_path, timeouts));
  op::Attach request_op{history_bytes, want_screen, std::nullopt, std::nullopt};
  if (size) {
    request_op.rows = size->rows;
    request_op.cols = size->cols;
  }
  const AttachReply reply = TRY(exchange(fd.get(), record.id, request_op, std::nullopt, "missing attach response"));
  // Which replay comes is all the handshake takes of the reply: without a
  // boolean "screen" the worker has not said, and the size follows.
  const std::optional<bool> screen = reply.screen;

  auto replay = TRY(read_frame(fd.get()));
  if (!replay) return Error("missing history frame", ErrorKind::eof);
  if (replay->frame_type != kDataFrame) return Error("expected history data", ErrorKind::protocol);
  TRY(clear_streaming_deadlines(fd.get()));
  UniqueFd writer(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) return Error::last_os("duplicate attach stream socket");
  return Established{std::move(replay->payload), std::move(fd), std::move(writer), screen};
}

}  // namespace vorsa
