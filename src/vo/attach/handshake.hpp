// The attach handshake: what both the first attach and a session switch do
// to open an attach stream to a session's worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/protocol/control_client.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/fd.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa {

struct Established {
  std::string replay;
  UniqueFd stream;
  UniqueFd writer;             // a second descriptor of the stream, for the threads that send
  std::optional<bool> screen;  // the reply's "screen" member, when it is a boolean
};

// Connect, the attach request (with `size`, content rows and columns, when
// known), the response and the replay frame, each within the connection's
// time-outs; then the stream without time-outs. Errors: those of connect,
// "missing attach response", "response request id mismatch", "unsupported
// response version N", the worker's refusal, "missing history frame",
// "expected history data", and read failures, unchanged.
Result<Established> establish(const SessionRecord& record, std::optional<uint64_t> history_bytes, bool want_screen,
                              std::optional<WindowSize> size, const ControlTimeouts& timeouts = {});

}  // namespace vorsa
