// For suites that link the messaging library: a sandboxed state tree with
// one workspace, and small builders for envelopes, message files and
// session records.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/path.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/session_record.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/proc.hpp"
#include "messaging/envelope.hpp"
#include "messaging/mailbox_store.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa::test {

class MailboxTest : public ::testing::Test {
 protected:
  MailboxTest() {
    auto p = Paths::discover();
    EXPECT_TRUE(p) << p.error().to_string();
    paths = *p;
    workspace = sandbox.home();
  }

  MessagePaths current() const { return message_paths_for_key(paths.state_dir, workspace_key(workspace)); }
  MessagePaths legacy() const { return message_paths_for_key(paths.state_dir, legacy_workspace_key(workspace)); }

  // An inbox note to the tag "peer", made now (or `created_at`).
  MessageEnvelope note(std::string body = "hello", std::optional<uint64_t> created_at = std::nullopt) const {
    MessageEnvelope e;
    e.id = Uuid::new_v7();
    e.workspace = workspace;
    e.created_at = created_at ? *created_at : now_ms() / 1000;
    e.from.external = true;
    e.to = TagRecipient{"peer", std::nullopt};
    e.body = std::move(body);
    return e;
  }

  // Puts the envelope's file straight into a `msgs` directory, as an older
  // writer would have, without the quota.
  std::string put(const MessagePaths& mailbox, const MessageEnvelope& e) const {
    auto bytes = envelope_file_form(e);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(ensure_private_dir(mailbox.msgs));
    const std::string path = path_join(mailbox.msgs, e.id.to_string() + ".json");
    write_file(path, *bytes);
    return path;
  }

  // A finished session's record of `ws` (default: the test's workspace).
  SessionRecord add_record(const std::string& tag, uint64_t created_at_ms = 1, std::string engine = "claude",
                           std::optional<std::string> ws = std::nullopt) const {
    SessionRecord r = placed_record(paths, ws ? *ws : workspace, tag, Phase::exited, created_at_ms, std::nullopt);
    r.engine = std::move(engine);
    write_placed_record(paths, r);
    return r;
  }

  // The bytes of a normalised cursor file with these ids.
  static std::string cursor_text(const std::vector<Uuid>& ids) {
    std::string s = "{\n  \"exceptions\": [";
    for (size_t k = 0; k < ids.size(); ++k) s += (k ? ",\n    \"" : "\n    \"") + ids[k].to_string() + "\"";
    return s + "\n  ]\n}\n";
  }
  static std::string read(const std::string& path) {
    auto t = read_text_file(path);
    return t ? *t : std::string("<missing>");
  }
  // Sets the modification time `age` seconds into the past.
  static void age_file(const std::string& path, uint64_t age) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now_ms() / 1000 - age);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  Sandbox sandbox;
  Paths paths;
  std::string workspace;
};

}  // namespace vorsa::test
