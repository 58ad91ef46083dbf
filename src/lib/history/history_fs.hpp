// The file operations through which the history writer changes the disk.
//
// Every change the writer makes goes through one of these calls, in the
// order that makes a flush crash-safe. Tests substitute an implementation
// that fails, or simulates a crash, after any single one of them, and one
// that keeps a model of what has reached stable storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/base/error.hpp"

namespace vorsa {

// Bytes given as consecutive pieces (a history tail is at most two stretches
// of its ring, and a bank is a header before them): written one after the
// other as a single run, never joined into one buffer first.
using BytePieces = std::span<const std::string_view>;
size_t total_size(BytePieces pieces);

class HistoryFs {
 public:
  virtual ~HistoryFs() = default;

  // pwrite of all of `pieces` at `offset` of the open file `fd` (at `path`).
  virtual Status write_at(int fd, const std::string& path, BytePieces pieces, uint64_t offset) = 0;
  virtual Status truncate(int fd, const std::string& path, uint64_t length) = 0;
  // Data-only sync (fdatasync).
  virtual Status sync_data(int fd, const std::string& path) = 0;
  // Whole-file publication: temporary file, sync, rename, directory sync.
  virtual Status atomic_write_bytes(const std::string& path, BytePieces pieces) = 0;
  virtual Status atomic_write_json(const std::string& path, const nlohmann::json& value) = 0;
  virtual Status remove(const std::string& path) = 0;
  virtual Status sync_dir(const std::string& dir) = 0;
};

// The real file system.
HistoryFs& system_history_fs();

}  // namespace vorsa
