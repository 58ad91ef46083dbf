// The client end of a session's control socket.
//
// One exchange per connection: `connect` opens a Unix stream socket to the
// record's control.sock within a 3 s connect deadline, then makes it
// blocking with 3 s read and write time-outs, so that no later read or write
// of the exchange blocks longer than that; a read that the time-out ends
// fails with "no answer from the worker within N s" over the system error.
// `rpc` runs the ordinary exchange on such a connection: one request frame,
// an optional raw data frame, one response frame, whose request id and
// protocol version must be those of the request. Callers that stream
// (capture, the attach client's handshake) connect and run the same
// `exchange`, then read on with `read_answer` or their own frames;
// `clear_streaming_deadlines` turns a connection into a long-lived stream. A
// send, and a kill, wait longer for their answers than 3 s: the worker
// answers them only after a wait of its own.
//
// Every answer comes back as the operation's typed result, read through
// its table (read_result, lib/protocol/results.hpp): a caller never sees
// the worker's JSON.
//
// Nothing here retries: a failed exchange is the caller's to judge. Every
// connection is closed when its UniqueFd is dropped, on every path.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/protocol/results.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// 3 s. A test build (VORSA_TEST_SEAMS) takes another from
// VORSA_TEST_CONTROL_TIMEOUT_MS: an end-to-end test whose request makes an
// instrumented worker do heavy work on a loaded machine sets it.
std::chrono::milliseconds control_timeout();

struct ControlTimeouts {
  std::chrono::milliseconds connect = control_timeout();  // whole connect phase
  std::chrono::milliseconds io = control_timeout();       // each read and each write afterwards
};

// A connection to `record.socket_path`. Errors: "socket path contains NUL",
// "socket path is too long" (108 bytes or more, checked before any socket
// exists), "connect {path} timed out", or the system error, each under
// "connect {path}"; a failed time-out set-up under "set worker response
// deadline" / "set worker request deadline".
Result<UniqueFd> connect(const SessionRecord& record);

// One request for the record's session, the data frame when `data` is given
// (even when empty), one response, whose result is read as the operation's
// (read_result). Errors: those of connect; "worker closed connection"; the
// read error (a time-out under "no answer from the worker within N s", for
// a send with "; the input may still be delivered"); "expected JSON frame"
// or the JSON reader's error; "response request id mismatch"; "unsupported
// response version {v}"; the worker's error text, or "request failed"; a
// result that does not read (rename's only). `timeouts`: other time limits,
// for an exchange the worker answers only after a wait of its own (a kill's
// grace), or a test that must not wait 3 s.
template <class Op>
Result<ResultOf<Op>> rpc(const SessionRecord& record, const Op& operation,
                         std::optional<std::string_view> data = std::nullopt, const ControlTimeouts& timeouts = {});

// How much longer than the worker's own bound on typing a send's bytes
// (kInputWriteTimeout) a send waits for its answer: the exchange around
// that wait.
inline constexpr std::chrono::milliseconds kSendAnswerMargin{3000};

// One send of `bytes` (at most kMaxFrameBytes) to the record's session, as
// rpc sends it, with its answer waited for kInputWriteTimeout plus
// kSendAnswerMargin: what it reports is the worker's own outcome.
Result<ByteCountResult> send_input(const SessionRecord& record, std::string_view bytes);

// Removes the read time-out, then the write time-out: reads then block
// without limit (an attach stream waits for output as long as it lives).
Status clear_streaming_deadlines(int fd);

// connect to a socket path, with other time limits: the attach client's
// handshake takes the caller's, tests take short ones.
Result<UniqueFd> connect_path(std::string_view socket_path, const ControlTimeouts& timeouts);
// Sends the request of `operation` for the session `session` (with its
// data frame, if any) and reads its response: the result read as the
// operation's, or the worker's refusal; `closed` when the worker closes the
// connection first, "response request id mismatch", and "unsupported
// response version N" for a reply in another protocol version, which is
// never acted on.
template <class Op>
Result<ResultOf<Op>> exchange(int fd, const Uuid& session, const Op& operation, std::optional<std::string_view> data,
                              std::string_view closed);
// One frame of the worker's answer to `operation`. A read that the socket's
// receive time-out ends is the worker's silence: "no answer from the worker
// within N s" (N read back from the socket), with "; the input may still be
// delivered" for a send, over the system error.
Result<std::optional<Frame>> read_answer(int fd, const Operation& operation);

namespace detail {
// exchange up to the response's result, as it came (JSON null when none).
Result<nlohmann::json> exchange_result(int fd, const Request& request, std::optional<std::string_view> data,
                                       std::string_view closed);
}  // namespace detail

template <class Op>
Result<ResultOf<Op>> exchange(int fd, const Uuid& session, const Op& operation, std::optional<std::string_view> data,
                              std::string_view closed) {
  return read_result<Op>(TRY(detail::exchange_result(fd, Request::create(session, operation), data, closed)));
}

template <class Op>
Result<ResultOf<Op>> rpc(const SessionRecord& record, const Op& operation, std::optional<std::string_view> data,
                         const ControlTimeouts& timeouts) {
  UniqueFd fd = TRY(connect_path(record.socket_path, timeouts));
  return exchange(fd.get(), record.id, operation, data, "worker closed connection");
}

}  // namespace vorsa
