#include "worker/control_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/socket.hpp"
#include "worker/attach_stream.hpp"
#include "worker/control_socket.hpp"
#include "worker/worker_log.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {
namespace {

Status respond(int fd, const Response& response) { return write_json(fd, response); }

// Whether the client has closed its end of the connection (or shut it down
// both ways): it can no longer receive an answer. POLLHUP and POLLERR are
// reported whatever the events asked for. A client that only shut down its
// writing side still waits for the answer and is not counted as gone.
Result<bool> client_has_left(int fd) {
  const short events = TRY(poll_one(fd, 0, 0).context("check control client"));
  return (events & (POLLHUP | POLLERR)) != 0;
}

// What one operation works with: the runtime, the record the envelope was
// checked against and, for `send`, the data frame that followed the
// request. A capture leaves its bytes in `data`, sent in one data frame
// after the answer.
struct Call {
  WorkerRuntime& rt;
  const SessionRecord& record;
  std::string payload;
  std::optional<SharedBytes> data;
};

// Each operation's handler returns the result type of its row
// (ResultOf<Op>, results.hpp); `perform` writes it. A failure is answered
// with an error response.
Result<PingResult> handle(const op::Ping&, Call& call) {
  return PingResult{.id = call.record.id.to_string(), .pong = true};
}

// The public record, then what only the live worker knows. Each lock is
// taken on its own, never two at a time.
Result<StatusResult> handle(const op::Status&, Call& call) {
  WorkerRuntime& rt = call.rt;
  StatusResult status;
  status.record = public_session_record(call.record);
  status.history_persistence_error = rt.hub->history_persistence_error();
  status.record_persistence_error = rt.last_record_persistence_error();
  if (auto stats = rt.cgroup_stats()) status.cgroup = to_json_value(*stats);
  status.foreground_command = rt.foreground_command();
  return status;
}

Result<ByteCountResult> handle(const op::Send& op, Call& call) {
  if (call.payload.size() != op.bytes) return Error("data length mismatch");
  TRY(call.rt.send(call.payload));
  return ByteCountResult{op.bytes};
}

Result<ByteCountResult> with_data(Call& call, SharedBytes data) {
  const ByteCountResult counted{data.size()};
  call.data = std::move(data);
  return counted;
}

Result<ByteCountResult> handle(const op::Capture& op, Call& call) {
  return with_data(call, TRY(call.rt.hub->snapshot(op.max_bytes)));
}

Result<ByteCountResult> handle(const op::CaptureScreen& op, Call& call) {
  if (op.plain) {
    return with_data(call, SharedBytes(std::make_shared<const std::string>(TRY(call.rt.hub->screen_contents()))));
  }
  return with_data(call, TRY(call.rt.hub->screen_snapshot()));
}

Result<ResizeResult> handle(const op::Resize& op, Call& call) {
  TRY(call.rt.resize(op.rows, op.cols));
  return ResizeResult{};
}

// Answered only after the whole signal, grace and kill sequence.
Result<KillResult> handle(const op::Kill& op, Call& call) {
  TRY(call.rt.kill(op.signal, op.grace_ms));
  return KillResult{};
}

Result<SessionRecord> handle(const op::Rename& op, Call& call) { return call.rt.rename(op.workspace, op.tag); }

Result<SessionRecord> handle(const op::ReportState& op, Call& call) { return call.rt.report_state(op.state); }

Result<EnteredLinesResult> handle(const op::EnteredLines&, Call& call) {
  return EnteredLinesResult{call.rt.entered_lines()};
}

Status perform(UniqueFd& conn, const std::shared_ptr<WorkerRuntime>& runtime, const Request& request,
               const SessionRecord& record) {
  const std::string& rid = request.request_id;
  return std::visit(
      [&](const auto& op) -> Status {
        using Op = std::decay_t<decltype(op)>;
        // An attach answers with its reply and turns the connection into
        // its stream (attach_stream.hpp).
        if constexpr (std::is_same_v<Op, op::Attach>) {
          return handle_attach(std::move(conn), runtime, rid, op);
        } else {
          const int fd = conn.get();
          Call call{*runtime, record, {}, std::nullopt};
          // A send whose data frame does not come fails the connection,
          // unanswered; one of another type or length is refused.
          if constexpr (std::is_same_v<Op, op::Send>) {
            auto frame = TRY(read_frame(fd));
            if (!frame) return Error("missing data frame", ErrorKind::eof);
            if (frame->frame_type != kDataFrame) return respond(fd, Response::error(rid, "data length mismatch"));
            call.payload = std::move(frame->payload);
          }
          auto result = handle(op, call);
          static_assert(std::is_same_v<decltype(result), Result<ResultOf<Op>>>,
                        "an operation's handler returns the result type of its row");
          if (!result) return respond(fd, Response::error(rid, result.error().to_string()));
          // The status result and a record fail for a path that is not UTF-8.
          Result<nlohmann::json> value = to_json_value(*result);
          TRY(respond(fd, Response::success(rid, TRY(std::move(value)))));
          if (call.data) return write_frame(fd, kDataFrame, call.data->view());
          return ok();
        }
      },
      request.op);
}

}  // namespace

Status handle_connection(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime) {
  const int fd = conn.get();
  TRY(set_socket_timeout(fd, SO_RCVTIMEO, kControlIoTimeout).context("set control read timeout"));
  TRY(set_socket_timeout(fd, SO_SNDTIMEO, kControlIoTimeout).context("set control write timeout"));
  const uint32_t uid = TRY(peer_uid(fd));
  if (uid != ::geteuid()) return Error(cat("peer uid ", uid, " is not authorized"), ErrorKind::untrusted);

  auto frame = TRY(read_frame(fd));
  if (!frame) return Error("empty request", ErrorKind::eof);
  Request request = TRY(frame_json<Request>(std::move(*frame)));

  // A request waits in the socket's queue while this worker is stopped or
  // busy; its client may have timed out, reported the failure and closed
  // the connection meanwhile. Such a request is dropped, not carried out:
  // a `kill` whose client said it failed must not end the session later.
  // A client that leaves after this check is not noticed: the operation
  // runs and its answer finds nobody.
  if (TRY(client_has_left(fd))) {
    return Error(cat("client closed the connection before its ", operation_name(request.op), " request ",
                     request.request_id, " was carried out; request dropped"),
                 ErrorKind::cancelled);
  }

  const SessionRecord record = runtime->record();
  if (auto envelope = request.check_envelope(record.id); !envelope) {
    return respond(fd, Response::error(request.request_id, envelope.error().to_string()));
  }
  // Nothing after the request (and its data frame) is read; the
  // connection closes as `conn` goes out of scope.
  return perform(conn, runtime, request, record);
}

void serve_control_connection(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime) {
  if (auto st = handle_connection(std::move(conn), runtime); !st) {
    write_stderr_line(cat("vorsa connection: ", st.error().to_string(), "\n"));
  }
}

}  // namespace vorsa
