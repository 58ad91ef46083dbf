// The session's control socket and lock file on disk: binding the
// listener, and the identity checks that tell the accept loop whether the
// path `control.sock` (and `worker.lock`) still is the file it bound (took).
#pragma once

#include <chrono>
#include <string>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

// How long one read or write on a connection of the control socket may stay
// blocked: a control connection's time-out, and an attach stream's unless a
// test build stretches it.
inline constexpr std::chrono::seconds kControlIoTimeout{10};

// `worker.lock` must be a regular file (not followed if a symbolic link),
// mode exactly 0600, owned by the effective uid. Failures: "inspect worker
// lock {path}" over the system error; "worker lock {path} is not a trusted
// private file".
Result<FileIdentity> trusted_lock_identity(const std::string& path);

// `control.sock` must be a socket, mode exactly 0600, owned by the effective
// uid. Failures: "control socket path is missing" (any lstat failure, the
// system error dropped); "control socket path is not a trusted private
// socket".
Result<FileIdentity> trusted_socket_identity(const std::string& path);

// The socket at `path` goes (a symbolic link as itself, never its target);
// nothing there is no failure. Failure: the plain system error.
Status remove_control_socket(const std::string& path);

// The session's runtime files as the worker leaves them when the session
// ends or its start-up is undone: the control socket first, so that no
// client connects any more, then the session's runtime directory with all
// below it (remove_tree). A failure is logged to worker.log, the only
// place the worker has to tell it: "remove control socket {path}: {error}",
// "remove runtime directory {path}: {error}".
void withdraw_control_socket(const std::string& path);
void remove_runtime_session_dir(const std::string& dir);

// Whatever is left at `path` from an earlier worker goes: a socket, a file,
// or a symbolic link (dangling or not; the link itself is removed, never its
// target). A directory cannot be removed this way and fails. Failure:
// "remove stale control socket" over the system error.
Status remove_stale_control_socket(const std::string& path);

// A listening Unix stream socket bound at `path` (close-on-exec, blocking).
// Failure: "bind {path}" over the system error (a path too long for a socket
// address is ENAMETOOLONG).
Result<UniqueFd> bind_control_listener(const std::string& path);

// chmod 0600 of the bound socket file; the plain system error on failure.
Status secure_control_socket(const std::string& path);

}  // namespace vorsa
