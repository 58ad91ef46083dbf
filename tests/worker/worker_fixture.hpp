// A session as the starting client leaves it: a `starting` record in a
// sandbox's state tree, written the way the client writes it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fs/atomic_write.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/process_identity.hpp"
#include "lib/session/session_record.hpp"
#include "lib/session/timing.hpp"

namespace vorsa::test {

inline SessionRecord starting_record(const Paths& paths, const Uuid& id, std::vector<std::string> command,
                                     std::string cwd = "/") {
  SessionRecord r;
  r.id = id;
  r.workspace = cwd;
  r.tag = "default";
  r.engine = "shell";
  r.command = std::move(command);
  r.cwd = std::move(cwd);
  r.history_bytes = 1 << 20;
  r.created_at_ms = now_ms();
  r.updated_at_ms = r.created_at_ms;
  r.phase = Phase::starting;
  r.socket_path = paths.socket(id);
  r.history_path = paths.state_session(id) + "/history.bin";
  return r;
}

inline void write_record(const Paths& paths, const SessionRecord& r) {
  auto value = to_json_value(r);
  ASSERT_TRUE(value);
  auto st = write_record_json(paths.record(r.id), *value);
  ASSERT_TRUE(st) << st.error().to_string();
}

inline Paths sandbox_paths() {
  auto p = Paths::discover();
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

}  // namespace vorsa::test
