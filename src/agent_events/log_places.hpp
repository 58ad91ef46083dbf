// Where each engine's agent writes its native logs, and which of them
// qualify for a session.
//
// The agent programs choose where they write; the system never tells them
// (lib/session/log_engines.hpp says where each does; how its logs are
// found there lies with its reader, engine_readers.hpp). Only logs modified
// since shortly before the session was created qualify.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/session/log_engines.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

// Logs modified before this (5 s before the session's creation) are
// another session's.
uint64_t transcript_time_threshold(uint64_t created_at_ms);

// The file of `path` when it is a regular file, links followed: two paths
// of one log have one.
std::optional<FileIdentity> regular_file_identity(const std::string& path);

// A log that qualifies for a session.
struct LogCandidate {
  std::string path;
  uint64_t mtime = 0;  // milliseconds since the epoch
  FileIdentity file;   // links followed: two paths of one log have one
};

}  // namespace vorsa
