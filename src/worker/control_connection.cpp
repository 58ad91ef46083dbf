#include "worker/control_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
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
#include "worker/worker_log.hpp"
#include "worker/worker_runtime.hpp"

namespace vorsa {
namespace {

Status respond(int fd, const Response& response) { return write_json(fd, response); }

Status respond_ok(int fd, const std::string& request_id, nlohmann::json result) {
  return respond(fd, Response::success(request_id, std::move(result)));
}

Status respond_error(int fd, const std::string& request_id, const Error& error) {
  return respond(fd, Response::error(request_id, error.to_string()));
}

// The byte count, then the bytes in one data frame.
Status respond_with_data(int fd, const std::string& request_id, std::string_view bytes) {
  TRY(respond_ok(fd, request_id, to_json_value(ByteCountResult{bytes.size()})));
  return write_frame(fd, kDataFrame, bytes);
}

// Whether the client has closed its end of the connection (or shut it down
// both ways): it can no longer receive an answer. POLLHUP and POLLERR are
// reported whatever the events asked for. A client that only shut down its
// writing side still waits for the answer and is not counted as gone.
Result<bool> client_has_left(int fd) {
  const short events = TRY(poll_one(fd, 0, 0).context("check control client"));
  return (events & (POLLHUP | POLLERR)) != 0;
}

Result<nlohmann::json> record_json(const SessionRecord& record) { return to_json_value(record); }

// The public record, then what only the live worker knows. Each lock is
// taken on its own, never two at a time.
Result<nlohmann::json> status_json(WorkerRuntime& runtime, const SessionRecord& record) {
  StatusResult status;
  status.record = public_session_record(record);
  status.history_persistence_error = runtime.hub->history_persistence_error();
  status.record_persistence_error = runtime.last_record_persistence_error();
  if (auto stats = runtime.cgroup_stats()) status.cgroup = to_json_value(*stats);
  status.foreground_command = runtime.foreground_command();
  return to_json_value(status);
}

Status perform(UniqueFd& conn, const std::shared_ptr<WorkerRuntime>& runtime, const Request& request,
               const SessionRecord& record) {
  const int fd = conn.get();
  const std::string& rid = request.request_id;
  WorkerRuntime& rt = *runtime;
  // Operations whose failure is answered with an error response.
  auto answer = [&](auto&& result, auto&& to_json) -> Status {
    if (!result) return respond_error(fd, rid, result.error());
    return respond_ok(fd, rid, TRY(to_json(result)));
  };

  return std::visit(
      [&](const auto& op) -> Status {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, op::Ping>) {
          return respond_ok(fd, rid, to_json_value(PingResult{.id = record.id.to_string(), .pong = true}));
        } else if constexpr (std::is_same_v<T, op::Status>) {
          return respond_ok(fd, rid, TRY(status_json(rt, record)));
        } else if constexpr (std::is_same_v<T, op::Send>) {
          auto frame = TRY(read_frame(fd));
          if (!frame) return Error("missing data frame", ErrorKind::eof);
          if (frame->frame_type != kDataFrame || frame->payload.size() != op.bytes) {
            return respond(fd, Response::error(rid, "data length mismatch"));
          }
          Status sent = rt.send(frame->payload);
          return answer(
              sent, [&](const Status&) -> Result<nlohmann::json> { return to_json_value(ByteCountResult{op.bytes}); });
        } else if constexpr (std::is_same_v<T, op::Capture>) {
          SharedBytes bytes = TRY(rt.hub->snapshot(op.max_bytes));
          return respond_with_data(fd, rid, bytes.view());
        } else if constexpr (std::is_same_v<T, op::Attach>) {
          return handle_attach(std::move(conn), runtime, rid, op);
        } else if constexpr (std::is_same_v<T, op::Resize>) {
          Status st = rt.resize(op.rows, op.cols);
          return answer(st, [](const Status&) -> Result<nlohmann::json> { return to_json_value(ResizeResult{}); });
        } else if constexpr (std::is_same_v<T, op::Kill>) {
          // Answered only after the whole signal, grace and kill sequence.
          Status st = rt.kill(op.signal, op.grace_ms);
          return answer(st, [](const Status&) -> Result<nlohmann::json> { return to_json_value(KillResult{}); });
        } else if constexpr (std::is_same_v<T, op::Rename>) {
          auto updated = rt.rename(op.workspace, op.tag);
          return answer(updated, [](const Result<SessionRecord>& r) { return record_json(*r); });
        } else if constexpr (std::is_same_v<T, op::CaptureScreen>) {
          if (op.plain) return respond_with_data(fd, rid, TRY(rt.hub->screen_contents()));
          SharedBytes bytes = TRY(rt.hub->screen_snapshot());
          return respond_with_data(fd, rid, bytes.view());
        } else if constexpr (std::is_same_v<T, op::ReportState>) {
          auto updated = rt.report_state(op.state);
          return answer(updated, [](const Result<SessionRecord>& r) { return record_json(*r); });
        } else {
          static_assert(std::is_same_v<T, op::EnteredLines>);
          return respond_ok(fd, rid, to_json_value(EnteredLinesResult{rt.entered_lines()}));
        }
      },
      request.op);
}

}  // namespace

Result<uint32_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::last_os("SO_PEERCRED");
  return uint32_t{cred.uid};
}

Status set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_socket_timeout(fd, SO_RCVTIMEO, timeout).context("set control read timeout");
}

Status set_write_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_socket_timeout(fd, SO_SNDTIMEO, timeout).context("set control write timeout");
}

Status handle_connection(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime) {
  const int fd = conn.get();
  TRY(set_read_timeout(fd, kControlIoTimeout));
  TRY(set_write_timeout(fd, kControlIoTimeout));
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
    return respond_error(fd, request.request_id, envelope.error());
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
