// One control connection, on its own thread "vorsa-client": who is calling,
// exactly one request, its envelope, the operation on the shared runtime,
// exactly one response (followed by one data frame for the captures). An
// `attach` request turns the connection into a stream (attach_stream.hpp).
//
// Read and write time-outs are 10 s, so a silent or stalled client holds a
// thread for at most that long (attach streams excepted: they may idle).
// A failure ends the connection without a response (or in the middle of
// one) and is printed as "vorsa connection: <error chain>"; it never
// touches the worker or other connections. A request whose client has
// already closed the connection when it is read (it gave up while the
// request waited in the queue) is dropped the same way, not carried out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

class WorkerRuntime;

// One request, one response. The connection is closed when this returns.
Status handle_connection(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime);

// The body of a connection thread: handle_connection, and its failure on
// standard error.
void serve_control_connection(UniqueFd conn, const std::shared_ptr<WorkerRuntime>& runtime);

}  // namespace vorsa
