// Attach streams: an `attach` request turns its control connection into a
// long-lived two-way stream.
//
// The client is registered twice, in the runtime's attached-clients table
// (which decides the terminal size) and as a subscriber of the output hub
// (which feeds its queues), both under `clients` and in that lock order:
// clients, then the hub. The worker answers, sends the replay (the screen
// repaint, or the tail of the history), and from then on one output thread
// per client forwards the hub's events while the connection thread reads
// the client's input and attach-control messages.
//
// The stream has one writer at a time: the connection thread until the
// replay is sent, then the output thread (or, while it waits, the thread
// that offers output). Whichever side ends first shuts the socket down in both
// directions, which ends the other: the output thread after the final exit
// or error event or a failed write; the input loop on detach, end of
// stream, a type-3 frame, a failed send to the terminal, or a control
// message that does not decode (the only end reported as a failure).
#pragma once

#include <memory>
#include <string>

#include "lib/base/error.hpp"
#include "lib/protocol/protocol.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

class WorkerRuntime;

// Runs the stream to its end. A failure before the response is written
// leaves the table and the hub as they were.
Status handle_attach(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime, const std::string& request_id,
                     const op::Attach& request);

}  // namespace vorsa
