// The context texts with which command handlers label a failure; each is
// written here once, and the handlers wrap their errors with these.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/utf8.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa {

// Connecting to a session's control socket (every request to a worker).
inline std::string connect_label(std::string_view socket_path) { return cat("connect ", lossy_utf8(socket_path)); }

// `kill`: removing the state of a session whose stale worker was just killed.
inline std::string remove_stale_session_label(const Uuid& id) { return cat("remove stale session ", id.to_string()); }

// `launch-exec`: replacing the process with the resolved command.
inline std::string exec_label(std::string_view program) { return cat("exec ", lossy_utf8(program)); }

// `forget`: removing the session's state directory.
inline std::string remove_forgotten_session_label(const Uuid& id) {
  return cat("remove forgotten session ", id.to_string(), " durable state");
}

// `forget`: taking the worker lock of a session whose worker has not yet
// recorded its pid, for a reason other than the lock being held.
inline std::string fence_pre_pid_worker_label(const Uuid& id) {
  return cat("cannot fence session ", id.to_string(), "'s pre-PID worker; refusing to forget it");
}

// `capture -o`: writing the captured bytes to the output file.
inline std::string write_output_label(std::string_view path) { return cat("write ", lossy_utf8(path)); }

}  // namespace vorsa
