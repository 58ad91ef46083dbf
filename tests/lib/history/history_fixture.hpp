// A session directory inside a sandbox, with helpers to read and damage the
// files of its history store.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/history/history_format.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

inline std::optional<std::string> read_file(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = read_to_end(fd->get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

struct StoreDir {
  Sandbox sandbox;
  Uuid session = Uuid::new_v4();
  std::string dir;
  std::string history;

  StoreDir() {
    std::string sessions = sandbox.state_dir() + "/sessions";
    ::mkdir(sessions.c_str(), 0700);
    dir = sessions + "/" + session.to_string();
    ::mkdir(dir.c_str(), 0700);
    history = dir + "/history.bin";
  }

  std::string marker() const { return history_marker_path(history); }
  std::string commit(int slot) const { return history_sidecar_path(history, "commit", static_cast<uint8_t>(slot)); }
  std::string bank(int slot) const { return history_sidecar_path(history, "data", static_cast<uint8_t>(slot)); }
  // The six paths of the store, in the order recovery checks them.
  std::vector<std::string> all_files() const { return {history, marker(), bank(0), bank(1), commit(0), commit(1)}; }
};

}  // namespace vorsa::test
