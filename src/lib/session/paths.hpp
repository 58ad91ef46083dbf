// Where every file of the system lives.
//
// Runtime root (VORSA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vorsa, else
// /tmp/vorsa-<euid>. A relative VORSA_* value is joined to the current
// directory and an empty one counts as unset; an XDG_* value must be
// absolute; an empty HOME is unset and a relative one refused):
//   sessions/<id>/control.sock            the worker's socket, 0600
//   sessions/<id>/worker.lock             held by the worker for its life
//   sessions/<id>/start.lock              held by the start transaction until
//                                         it has handed off or undone the start
//   sessions/<id>/launch-environment.json hand-over from client to worker
// State root (VORSA_STATE_DIR, else $XDG_STATE_HOME/vorsa, else
// $HOME/.local/state/vorsa):
//   registry.lock                         serialises registry changes
//   sessions/<id>/session.json            the session record
//   sessions/<id>/worker.identity.json, workload.identity.json,
//   history.bin (+ companions), screen.txt, worker.log, transcript.json,
//   entered-lines.json (lib/session/entered_lines.hpp)
//   retired-sessions/<id>                 a session's state directory moved
//                                         aside, until it is deleted
//   session-traces/<place>/<id>.json      what is kept of a removed session,
//                                         per log place (session_trace.hpp)
//   messages/
// Configuration file (VORSA_CONFIG, else $XDG_CONFIG_HOME/vorsa/config.toml,
// else $HOME/.config/vorsa/config.toml); never created here.
// Every directory is private (private_dir.hpp). <id> is the session UUID,
// hyphenated lower case. Paths are byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/session/limits.hpp"

namespace vorsa {

// The names of the files that readers find from a record's own paths.
inline constexpr std::string_view kRecordFileName = "session.json";
inline constexpr std::string_view kStartLockFileName = "start.lock";
inline constexpr std::string_view kLaunchEnvironmentFileName = "launch-environment.json";

struct Paths {
  std::string runtime_dir;
  std::string state_dir;
  std::string config_file;

  // Reads the environment, then creates the four base directories (ensure).
  static Result<Paths> discover();
  // Runtime root, its "sessions", state root, its "sessions", in that order.
  Status ensure() const;

  // The directories that hold one directory per session.
  std::string runtime_sessions_dir() const;
  std::string state_sessions_dir() const;
  std::string runtime_session(const Uuid& id) const;
  std::string state_session(const Uuid& id) const;
  std::string socket(const Uuid& id) const;
  std::string worker_lock(const Uuid& id) const;
  std::string start_lock(const Uuid& id) const;
  std::string launch_environment(const Uuid& id) const;
  std::string record(const Uuid& id) const;
  std::string screen_txt(const Uuid& id) const;
  std::string worker_log(const Uuid& id) const;
  std::string registry_lock() const;
  // Where the state directories of superseded and removed sessions wait,
  // moved aside, to be deleted.
  std::string retired_sessions_dir() const;
  // The root of every workspace's mailbox.
  std::string messages_dir() const { return messages_dir_of(state_dir); }
  static std::string messages_dir_of(std::string_view state_dir);

  bool operator==(const Paths&) const = default;
};

// Where a process's roots are read from: its variables (none when unset)
// and, for a relative VORSA_* override, its current directory.
// Paths::discover reads this process's own; the search for the session a
// process runs in reads its ancestors' (discover_session_id).
struct RootSources {
  std::function<std::optional<std::string>(const char* name)> variable;
  std::function<Result<std::string>()> current_dir;
};

// The state root that `sources` name, by the rule of Paths::discover;
// nothing is created.
Result<std::string> state_root(const RootSources& sources);

// Removes the temporary files that writers killed mid-write (a worker, or a
// client writing the record, the launch environment or a transcript
// binding) left in the state and runtime directories of session `id`, of
// whichever file: only those whose writer is provably gone
// (remove_stale_temporaries). Best effort; how many were removed.
size_t remove_stale_session_temporaries(const Paths& paths, const Uuid& id);

// HOME when it is an absolute path: an empty or relative HOME names no home
// directory, for the roots derived from it as for everything else looked up
// there.
std::optional<std::string> home_dir();

// `path` when it is absolute, else joined to the current directory; links,
// "." and ".." are kept as they are.
Result<std::string> absolute_path(std::string_view path);

// The canonical absolute form of a workspace; a path that does not exist yet
// is named through its existing parent directory.
Result<std::string> canonical_workspace(std::string_view path);
// A recorded working directory as the process in it sees it: the canonical
// form of an absolute path, or the path as given when it is relative or
// cannot be resolved (a directory since removed).
std::string canonical_cwd(const std::string& cwd);

// 1..64 bytes of ASCII letters, digits, '.', '_' and '-'.
Status validate_tag(std::string_view tag);

// The session a start makes, and a selection picks, when no workspace or
// tag is named.
inline constexpr std::string_view kDefaultWorkspace = ".";
inline constexpr std::string_view kDefaultTag = "default";
// How long a start waits for its worker to become ready when not told.
inline constexpr uint64_t kDefaultStartupTimeoutMs = 10000;

// Zero values, a period without a quota, and a quota/period ratio whose
// percentage does not fit 64 bits are refused; `label` leads every message.
Status validate_limits(const Limits& limits, std::string_view label);

// VORSA_WORKER when set (even empty), else a regular file "vorsa" beside the
// running executable, else the bare name "vorsa" for a PATH lookup.
Result<std::string> worker_executable();

}  // namespace vorsa
