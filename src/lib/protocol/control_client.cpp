/*
 * Carries one request and its answer over a session's Unix socket, with a limit on each wait.
 * connect_path opens the socket and sets its time-outs, exchange_result writes the request and any
 * data frame, and read_answer fetches the reply, which is matched to the request before its result
 * is handed on. A connection kept for streaming has its time-outs removed afterwards by
 * clear_streaming_deadlines.
 */
#include "lib/protocol/control_client.hpp"

#include <sys/socket.h>

#include "lib/base/display.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/test_seams.hpp"
#include "lib/base/utf8.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/sys/socket.hpp"

namespace vorsa {

namespace {

// The context of every failed connect to a session's control socket.
std::string connect_label(std::string_view socket_path) { return cat("connect ", lossy_utf8(socket_path)); }

constexpr std::chrono::milliseconds kControlTimeout{3000};

}  // namespace

std::chrono::milliseconds control_timeout() {
  // Initialised once, on the first call, even with several threads calling: later changes to the
  // variable have no effect on this process.
  static const std::chrono::milliseconds timeout(
      test_seam_number("VORSA_TEST_CONTROL_TIMEOUT_MS", 600000).value_or(kControlTimeout.count()));
  return timeout;
}

Result<UniqueFd> connect_path(std::string_view socket_path, const ControlTimeouts& timeouts) {
  UniqueFd fd = TRY(connect_unix(socket_path, timeouts.connect).context(connect_label(socket_path)));
  // Set only after the connect, which has its own limit; an early return drops fd and closes the
  // socket.
  TRY(set_socket_timeout(fd.get(), SO_RCVTIMEO, timeouts.io).context("set worker response deadline"));
  TRY(set_socket_timeout(fd.get(), SO_SNDTIMEO, timeouts.io).context("set worker request deadline"));
  return fd;
}

Result<nlohmann::json> detail::exchange_result(int fd, const Request& request, std::optional<std::string_view> data,
                                               std::string_view closed) {
  TRY(write_json(fd, request));
  if (data) TRY(write_frame(fd, kDataFrame, *data));
  auto frame = TRY(read_answer(fd, request.op));
  if (!frame) return Error(std::string(closed), ErrorKind::eof);
  Response response = TRY(frame_json<Response>(std::move(*frame)));
  // Checked before the result is looked at, so an answer to another request is not taken for this
  // one's.
  if (response.request_id != request.request_id) {
    return Error("response request id mismatch", ErrorKind::protocol);
  }
  // A reply in another protocol version may mean anything: never act on it.
  if (response.version != kProtocolVersion) {
    return Error(cat("unsupported response version ", response.version), ErrorKind::protocol);
  }
  return std::move(response).into_result();
}

Result<std::optional<Frame>> read_answer(int fd, const Operation& operation) {
  auto frame = read_frame(fd);
  // EAGAIN on a blocking socket: its receive time-out ended the read.
  if (frame || !frame.error().is_os(EAGAIN)) return frame;
  // Only the descriptor is passed in, so the limit in force is read back from it; if that fails,
  // the text omits the duration.
  auto waited = socket_timeout(fd, SO_RCVTIMEO);
  std::string silence = waited ? cat("no answer from the worker within ", wait_duration(*waited))
                               : std::string("no answer from the worker");
  // The worker has the bytes and goes on typing them after this client has
  // given up: a retry could type them twice.
  if (std::holds_alternative<op::Send>(operation)) silence += "; the input may still be delivered";
  return std::move(frame).error().context(std::move(silence));
}

Result<UniqueFd> connect(const SessionRecord& record) { return connect_path(record.socket_path, {}); }

Result<ByteCountResult> send_input(const SessionRecord& record, std::string_view bytes) {
  ControlTimeouts timeouts;
  // Only the limit on reads and writes grows; the connect limit keeps its default.
  timeouts.io = kInputWriteTimeout + kSendAnswerMargin;
  return rpc(record, op::Send{bytes.size()}, bytes, timeouts);
}

Status clear_streaming_deadlines(int fd) {
  // To the kernel a zero time-out means no limit, not an immediate return.
  TRY(set_socket_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0))
          .context("clear attach streaming read deadline"));
  TRY(set_socket_timeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(0))
          .context("clear attach streaming write deadline"));
  return ok();
}

}  // namespace vorsa
