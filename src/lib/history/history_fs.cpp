/*
 * Carries out the history writer's disk changes through system calls and the shared atomic write
 * helpers, returning failures as Error values. The class holds no state, so a single static
 * instance serves every caller. Writes and truncation through a descriptor are not durable until
 * sync_data succeeds, and a removal needs sync_dir on its directory.
 */
#include "lib/history/history_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/fs/atomic_write.hpp"

namespace vorsa {

namespace {

class SystemHistoryFs final : public HistoryFs {
 public:
  Status write_at(int fd, const std::string&, BytePieces pieces, uint64_t offset) override {
    for (std::string_view bytes : pieces) {
      size_t done = 0;
      while (done < bytes.size()) {
        // A write may be partial, so done advances within the piece, and offset moves on once the
        // piece is complete: after a 104-byte header at 0, the next piece starts at 104.
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Error::os(errno);
        }
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return Error::os(EIO);
        done += static_cast<size_t>(n);
      }
      offset += bytes.size();
    }
    return ok();
  }

  Status truncate(int fd, const std::string&, uint64_t length) override {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return Error::os(errno);
    return ok();
  }

  Status sync_data(int fd, const std::string&) override {
    if (::fdatasync(fd) != 0) return Error::os(errno);
    return ok();
  }

  Status atomic_write_bytes(const std::string& path, BytePieces pieces) override {
    return vorsa::atomic_write_bytes(path, pieces);
  }

  Status atomic_write_json(const std::string& path, const nlohmann::json& value) override {
    return atomic_write_json_value(path, value);
  }

  Status remove(const std::string& path) override {
    // Removing a missing file is an error (ENOENT), which the caller must handle.
    if (::unlink(path.c_str()) != 0) return Error::os(errno);
    return ok();
  }

  Status sync_dir(const std::string& dir) override { return fsync_directory(dir); }
};

}  // namespace

size_t total_size(BytePieces pieces) {
  size_t n = 0;
  for (std::string_view piece : pieces) n += piece.size();
  return n;
}

HistoryFs& system_history_fs() {
  static SystemHistoryFs fs;
  return fs;
}

}  // namespace vorsa
