/*
 * Exercises the cursor that records, per consumer, which mailbox messages were acknowledged. Tests
 * store messages at chosen milliseconds, change the cursor through ack_messages or by planting a
 * file, and load it with read_cursor. Reading can itself rewrite the file into its normal form, a
 * list of explicit ids, so several tests compare the bytes on disk as well as the returned value.
 * The consumer id is random but stays the same within a test.
 */
#include "messaging/cursor.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/mailbox.hpp"
#include "messaging/sending.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

class CursorTest : public MailboxTest {
 protected:
  CursorTest() : consumer(Uuid::new_v4()) {}

  std::string cursor_path() const { return current().cursors + "/" + consumer.to_string() + ".json"; }
  // Stores a message made at `ms`.
  Uuid stored_at(uint64_t ms) {
    MessageEnvelope e = note();
    // A version 7 id begins with its millisecond timestamp, so ids made at different `ms` sort in
    // that order. The watermark tests depend on this.
    e.id = Uuid::v7_at(ms);
    EXPECT_TRUE(write_message(paths, e));
    return e.id;
  }
  // Tells a rewrite from an untouched file: replacing the file by a new one changes its inode
  // number. If stat fails, the test is marked failed and the zeroed struct yields 0.
  ino_t inode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  const Uuid consumer;
};

TEST_F(CursorTest, AConsumerWithoutCursorHasTheEmptyOne) {
  auto c = read_cursor(paths, workspace, consumer);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, Cursor{});
  EXPECT_FALSE(test::exists(cursor_path()));

  // Acknowledging nothing still creates the file, whereas the read above left none behind.
  ASSERT_TRUE(ack_messages(paths, workspace, consumer, {}));
  EXPECT_EQ(read(cursor_path()), "{}\n");
}

TEST_F(CursorTest, AcknowledgesOnlyStoredMessagesOnce) {
  const Uuid a = stored_at(1000);
  const Uuid b = stored_at(2000);
  const Uuid ghost = Uuid::v7_at(1500);
  // The list is out of order, names b twice and holds an id with no stored message. The cursor
  // ends up with a and b once each, and ghost is dropped.
  ASSERT_TRUE(ack_messages(paths, workspace, consumer, {b, ghost, a, b}));
  EXPECT_EQ(read(cursor_path()), cursor_text({a, b}));
  Cursor c = *read_cursor(paths, workspace, consumer);
  EXPECT_TRUE(c.is_acked(a));
  EXPECT_TRUE(c.is_acked(b));
  EXPECT_FALSE(c.is_acked(ghost));
}

TEST_F(CursorTest, AWatermarkBecomesExplicitIds) {
  const Uuid a = stored_at(1000);
  const Uuid x = stored_at(2000);
  const Uuid b = stored_at(3000);
  ASSERT_TRUE(ensure_private_dir(current().cursors));
  // The watermark is the id made at 2000, so it covers a (1000) and x itself but not b (3000).
  // Reading turns it into the set {a, x}, writes that back and drops the unknown member.
  test::write_file(cursor_path(), "{\"acked_through\": \"" + x.to_string() + "\", \"other\": [1]}");

  Cursor c = *read_cursor(paths, workspace, consumer);
  EXPECT_EQ(c, (Cursor{std::nullopt, {a, x}}));
  EXPECT_TRUE(c.is_acked(a));
  EXPECT_TRUE(c.is_acked(x));
  EXPECT_FALSE(c.is_acked(b));
  EXPECT_EQ(read(cursor_path()), cursor_text({a, x}));

  // A watermark held in memory, before any conversion, answers by comparing ids, with its own id
  // included.
  const Cursor watermark{x, {}};
  EXPECT_TRUE(watermark.is_acked(x));
  EXPECT_TRUE(watermark.is_acked(a));
  EXPECT_FALSE(watermark.is_acked(b));
}

TEST_F(CursorTest, ForgetsRemovedMessagesAndRewritesOnlyWhenNeeded) {
  const Uuid a = stored_at(1000);
  const Uuid b = stored_at(2000);
  ASSERT_TRUE(ack_messages(paths, workspace, consumer, {a, b}));
  const ino_t before = inode(cursor_path());
  EXPECT_EQ(*read_cursor(paths, workspace, consumer), (Cursor{std::nullopt, {a, b}}));
  EXPECT_EQ(inode(cursor_path()), before);  // already normal: not rewritten

  ASSERT_EQ(::unlink((current().msgs + "/" + a.to_string() + ".json").c_str()), 0);
  // Only a's message file was deleted, not its entry in the cursor. The read finds that a is no
  // longer stored, drops it and saves the shorter list.
  EXPECT_EQ(*read_cursor(paths, workspace, consumer), (Cursor{std::nullopt, {b}}));
  EXPECT_NE(inode(cursor_path()), before);
  EXPECT_EQ(read(cursor_path()), cursor_text({b}));
}

TEST_F(CursorTest, RefusesBadCursorFiles) {
  // symlink makes no parent directories, so the mailbox has to exist before the cases plant their
  // files.
  ASSERT_TRUE(ensure_workspace(paths, workspace));
  const std::string path = cursor_path();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  // The first case is 2 + 65535 = 65537 bytes, one over the cap, and is otherwise valid JSON, so
  // the size alone refuses it. The link points at a valid cursor too: it is the link that is
  // refused, not the content.
  const std::vector<Case> cases{
      {"over the cap", [&] { test::write_file(path, "{}" + std::string(65535, ' ')); },
       "mailbox cursor " + path + " exceeds the 65536-byte cap (got 65537 bytes)"},
      {"symbolic link",
       [&] {
         test::write_file(sandbox.path("c.json"), "{}");
         ASSERT_EQ(::symlink(sandbox.path("c.json").c_str(), path.c_str()), 0);
       },
       "open mailbox cursor " + path + ": Too many levels of symbolic links (os error 40)"},
      {"not an object", [&] { test::write_file(path, "7"); },
       "parse mailbox cursor " + path + ": invalid type: integer `7`, expected struct Cursor"},
      {"repeated key", [&] { test::write_file(path, "{\"exceptions\": [], \"exceptions\": []}"); },
       "parse mailbox cursor " + path + ": duplicate field `exceptions`"},
      {"not a UUID", [&] { test::write_file(path, "{\"exceptions\": [\"x\"]}"); },
       "parse mailbox cursor " + path + ": UUID parsing failed"},
  };
  // Each round starts by unlinking the path. A link left by an earlier case would redirect the
  // next write to its target, and symlink fails if the path exists.
  for (const auto& c : cases) {
    ::unlink(path.c_str());
    c.plant();
    auto r = read_cursor(paths, workspace, consumer);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 tests for a prefix, so the message may carry further detail after the
    // expected text.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << "\n  got: " << r.error().to_string();
  }
  ::unlink(path.c_str());
  test::write_file(path, "{\"acked_through\": null, \"exceptions\": []}");
  EXPECT_EQ(*read_cursor(paths, workspace, consumer), Cursor{});
}

TEST_F(CursorTest, EveryMessageFileMustOpenButOnlyUuidStemsCount) {
  const Uuid a = stored_at(1000);
  const std::string notes = current().msgs + "/notes.json";
  // The stem is no UUID, so the file adds no id and its content does not matter, but it must still
  // open as a message file. Once it is a symbolic link, the whole read fails.
  test::write_file(notes, "anything");
  EXPECT_EQ(*retained_message_ids(current().msgs), std::set<Uuid>{a});
  EXPECT_TRUE(read_cursor(paths, workspace, consumer));

  ::unlink(notes.c_str());
  ASSERT_EQ(::symlink("/dev/null", notes.c_str()), 0);
  auto r = read_cursor(paths, workspace, consumer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("open mailbox message " + notes, 0), 0u) << r.error().to_string();
}

// Concurrent acknowledgements for one consumer serialise on the cursor
// lock: none loses another's ids.
TEST_F(CursorTest, ParallelAcknowledgementsLoseNothing) {
  std::vector<Uuid> ids;
  for (uint64_t k = 0; k < 20; ++k) ids.push_back(stored_at(1000 + k));
  std::vector<test::Child> children;
  for (const Uuid& id : ids) {
    // Each acknowledgement runs in its own process and reports success through its exit code. A
    // load, change and save without the lock could let one process overwrite the id another had
    // just added.
    children.push_back(test::Child::fork([&, id] { return ack_messages(paths, workspace, consumer, {id}) ? 0 : 1; }));
  }
  for (auto& child : children) {
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  Cursor c = *read_cursor(paths, workspace, consumer);
  EXPECT_EQ(c.exceptions, std::set<Uuid>(ids.begin(), ids.end()));
  EXPECT_FALSE(c.acked_through);
}

}  // namespace
}  // namespace vorsa
