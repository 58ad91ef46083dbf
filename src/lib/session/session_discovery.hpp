// Which session a process runs in: the VORSA_SESSION_ID of its own
// environment or of its nearest ancestor that names one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/uuid.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

// The session the calling process runs in, among the sessions kept in
// `state_dir` (the caller's state root): VORSA_SESSION_ID when it holds a
// UUID (valid UTF-8, surrounding white space trimmed), else the nearest of
// up to 64 ancestors whose environment holds one, read from
// /proc/<pid>/environ. That nearest ancestor decides: its session counts
// only when the state root its own environment names (Paths::discover's
// rule, a relative override taken from its working directory) is the
// directory `state_dir` is, and the search never goes on above it. A
// session id means something only beside the state root it was started
// under: a process that runs vo with roots of its own (a test, a nested
// tool) inside a session is in no session of those roots, even though its
// ancestors still hold the enclosing session's id -- and /proc shows an
// ancestor's environment as it was at exec, whatever it unset since.
std::optional<Uuid> discover_session_id(std::string_view state_dir);
// The same search with the variable's value and the first ancestor given.
std::optional<Uuid> discover_session_id_from(const char* env_value, int64_t first_ancestor, std::string_view state_dir);

// The first entry of VORSA_SESSION_ID in `env` that names a session: valid
// UTF-8 and, trimmed of surrounding white space, a UUID.
std::optional<Uuid> session_in(const ProcessEnviron& env);

// The parent pid of /proc/<pid>/stat; none on any failure.
std::optional<uint32_t> proc_ppid(int64_t pid);

}  // namespace vorsa
