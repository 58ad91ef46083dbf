// Shared pieces of the worker tests: a history file system that fails on
// demand, and a hub over a fresh history in a sandbox.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib/history/history.hpp"
#include "lib/history/history_fs.hpp"
#include "worker/output_hub.hpp"

namespace vorsa::test {

// The real file system, or a failure of every call while `failing` is set.
class SwitchableHistoryFs final : public HistoryFs {
 public:
  std::atomic<bool> failing{false};
  std::atomic<int> calls{0};

  Status write_at(int fd, const std::string& path, BytePieces pieces, uint64_t offset) override {
    return gate() ? real().write_at(fd, path, pieces, offset) : fail();
  }
  Status truncate(int fd, const std::string& path, uint64_t length) override {
    return gate() ? real().truncate(fd, path, length) : fail();
  }
  Status sync_data(int fd, const std::string& path) override { return gate() ? real().sync_data(fd, path) : fail(); }
  Status atomic_write_bytes(const std::string& path, BytePieces pieces) override {
    return gate() ? real().atomic_write_bytes(path, pieces) : fail();
  }
  Status atomic_write_json(const std::string& path, const nlohmann::json& value) override {
    return gate() ? real().atomic_write_json(path, value) : fail();
  }
  Status remove(const std::string& path) override { return gate() ? real().remove(path) : fail(); }
  Status sync_dir(const std::string& dir) override { return gate() ? real().sync_dir(dir) : fail(); }

 private:
  static HistoryFs& real() { return system_history_fs(); }
  bool gate() {
    ++calls;
    return !failing.load();
  }
  static Status fail() { return Error::os(EIO).context("write history"); }
};

}  // namespace vorsa::test
