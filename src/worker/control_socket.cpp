/*
 * Binds, restricts, checks and removes the socket and lock files of a session, keeping no state
 * between calls. A new socket needs its steps in order: clear the path, bind, set the mode, then
 * take the identity, which is refused for any mode but 0600. Failures go back to the caller,
 * except in the two teardown functions, which log them and return.
 */
#include "worker/control_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/dir.hpp"
#include "lib/sys/socket.hpp"
#include "worker/worker_log.hpp"

namespace vorsa {

Result<FileIdentity> trusted_lock_identity(const std::string& path) {
  const struct stat st = TRY(lstat_path(path).context(cat("inspect worker lock ", path)));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) {
    return Error(cat("worker lock ", path, " is not a trusted private file"), ErrorKind::untrusted);
  }
  // Built from the same lstat result as the checks, so the identity belongs to the very file that
  // passed them.
  return file_identity(st);
}

Result<FileIdentity> trusted_socket_identity(const std::string& path) {
  auto st = lstat_path(path);
  if (!st) return Error("control socket path is missing", ErrorKind::not_found);
  // With a umask of 022, bind creates the socket as 0755, which fails here until
  // secure_control_socket has run.
  if (!S_ISSOCK(st->st_mode) || (st->st_mode & 0777) != 0600 || st->st_uid != ::geteuid()) {
    return Error("control socket path is not a trusted private socket", ErrorKind::untrusted);
  }
  return file_identity(*st);
}

Status remove_control_socket(const std::string& path) {
  // unlink, which never follows a symbolic link: a dangling one, which
  // "does not exist" for stat, would stay in the way of bind.
  TRY(remove_if_present(path));
  return ok();
}

void withdraw_control_socket(const std::string& path) {
  if (auto removed = remove_control_socket(path); !removed)
    log_worker_line(cat("remove control socket ", path, ": ", removed.error().to_string()));
}

void remove_runtime_session_dir(const std::string& dir) {
  if (auto removed = remove_tree(dir); !removed)
    log_worker_line(cat("remove runtime directory ", dir, ": ", removed.error().to_string()));
}

Status remove_stale_control_socket(const std::string& path) {
  return remove_control_socket(path).context("remove stale control socket");
}

// Bind fails with EADDRINUSE if anything exists at the path, even a socket nobody listens on.
Result<UniqueFd> bind_control_listener(const std::string& path) {
  return listen_unix(path).context(cat("bind ", path));
}

Status secure_control_socket(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Error::os(errno);
  return ok();
}

}  // namespace vorsa
