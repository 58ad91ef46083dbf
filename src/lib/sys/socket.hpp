// Unix stream sockets named by a path: a listener, and a connection with a
// bound on how long connecting may take.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"

namespace vorsa {

// socket, bind and listen (backlog SOMAXCONN), close-on-exec. A path that
// does not fit an address or holds a NUL fails with ENAMETOOLONG; every
// failure is the plain OS error.
Result<UniqueFd> listen_unix(const std::string& path);

// A blocking, close-on-exec connection to `path`, made within `limit`: a
// listener whose queue is full is asked again every 10 ms. Failures: "socket
// path contains NUL" or "socket path is too long" (invalid input), "connect
// <path> timed out" (the path shown lossily), or the plain OS error.
Result<UniqueFd> connect_unix(std::string_view path, std::chrono::milliseconds limit);

// The uid at the other end (SO_PEERCRED); failure: "SO_PEERCRED" over the
// system error.
Result<uint32_t> peer_uid(int fd);

// SO_RCVTIMEO or SO_SNDTIMEO (zero removes the time-out); the plain OS
// error on failure.
Status set_socket_timeout(int fd, int option, std::chrono::microseconds limit);
// The time-out set by SO_RCVTIMEO or SO_SNDTIMEO, rounded up to whole
// milliseconds (0: none); the plain OS error on failure (ENOTSOCK for a
// descriptor that is no socket).
Result<std::chrono::milliseconds> socket_timeout(int fd, int option);

}  // namespace vorsa
