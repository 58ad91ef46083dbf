/*
 * Checks how a workspace path is mapped to its mailbox directory and how ensure_workspace prepares
 * that directory before use. The path is hashed into a current key and a legacy key, and each key
 * names one directory below messages. Depending on what it finds, ensure_workspace creates the
 * current mailbox, renames a legacy one into its place, or merges the legacy one into it when both
 * exist. Metadata naming the workspace guards these steps, so a mailbox whose metadata is
 * unreadable or names another workspace is refused.
 */
#include "messaging/mailbox_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/mailbox.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

// Expected values computed independently of this code (SHA-256 of the path
// bytes; CPython's SipHash-1-3 with a zero secret over the lossy text).
TEST(WorkspaceKeys, MatchPrecomputedValues) {
  struct Case {
    std::string path;
    std::string current;
    std::string legacy;
  };
  const std::vector<Case> cases{
      {"/home/alice/project", "9c2098df26004b2420961b6cdeafe0a9c1f78c7bb17cb34116e1b49465c070db",
       "f50b26cf4df0fed5546d05f55eef5bd0"},
      {"/srv/Arbeit/\xc3\x9c"
       "bung-\xce\xb2/\xe6\x97\xa5\xe6\x9c\xac",
       "084886728f2bf33ff804a7f469a645423bb4a64e55eea2b4169f09eaa89d1524", "58cced09ecfb9d28d5fead8b39fd9ac5"},
      // Not UTF-8: each invalid sequence (a lone byte, two stray bytes, a
      // truncated sequence at the end) becomes U+FFFD before hashing.
      {"/tmp/caf\xe9/\xff\xfe/x\xe2\x82", "94266186aff7981ace928eaaa37058a8f70988193377c84cffc050f9cd699806",
       "5d6eb5b9cdd04986b6a9f7c0b5ef64ed"},
  };
  // Both keys are taken from the same path but treat bad bytes differently: the current key hashes
  // the raw bytes, the legacy key the text after replacement. Changing either result would make
  // existing mailboxes unreachable under their old names.
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_key(c.path), c.current) << c.path;
    EXPECT_EQ(legacy_workspace_key(c.path), c.legacy) << c.path;
  }
  // Everything a mailbox owns, its lock and marker included, lies below its root, which is why
  // renaming the root is enough to move it whole.
  const MessagePaths m = message_paths_for_key("/state", "abc");
  EXPECT_EQ(m, (MessagePaths{"/state/messages/abc", "/state/messages/abc/msgs", "/state/messages/abc/cursors",
                             "/state/messages/abc/workspace.json"}));
  EXPECT_EQ(m.mailbox_lock(), "/state/messages/abc/.mailbox.lock");
  EXPECT_EQ(m.gc_marker(), "/state/messages/abc/.gc_marker");
}

// Uses lstat so that a symbolic link is reported as a link and not as its target. If the call
// fails, the test is marked as failed and the zeroed struct gives mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST_F(MailboxTest, FirstUseCreatesThePrivateTreeAndMetadata) {
  auto made = ensure_workspace(paths, workspace);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(*made, current());
  for (const std::string& dir : {paths.state_dir + "/messages", made->root, made->msgs, made->cursors}) {
    EXPECT_TRUE(S_ISDIR(mode_of(dir))) << dir;
    EXPECT_EQ(mode_of(dir) & 0777, 0700u) << dir;
  }
  const std::string expected = "{\n  \"workspace\": \"" + workspace + "\"\n}\n";
  EXPECT_EQ(read(made->metadata), expected);
  EXPECT_EQ(mode_of(made->metadata) & 0777, 0600u);

  struct stat before {};
  // Replacing the file by renaming a new one over it would change the inode number, which
  // comparing the content alone would not reveal.
  ASSERT_EQ(::stat(made->metadata.c_str(), &before), 0);
  ASSERT_TRUE(ensure_workspace(paths, workspace));
  struct stat after {};
  ASSERT_EQ(::stat(made->metadata.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // In the current mailbox, lost metadata is simply written again. In a legacy mailbox beside it,
  // the same loss is an error, as the last test in this file shows.
  ASSERT_EQ(::unlink(made->metadata.c_str()), 0);
  ASSERT_TRUE(ensure_workspace(paths, workspace));
  EXPECT_EQ(read(made->metadata), expected);

  // Equal as paths: a trailing separator makes no difference.
  test::write_file(made->metadata, "{\"workspace\": \"" + workspace + "//\", \"note\": 1}");
  EXPECT_TRUE(ensure_workspace(paths, workspace));
}

TEST_F(MailboxTest, RefusesUntrustedMetadata) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  const std::string meta = m.metadata;
  // A valid document for this workspace, so in the link and size cases nothing but the file type
  // or the length can be the reason for the refusal.
  const std::string big_ok = "{\"workspace\": \"" + workspace + "\"}";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  // The fifo has no writer, so an ordinary blocking open for reading would hang instead of
  // returning the expected error. The size case pads the valid document with spaces to 65537
  // bytes, one over the cap; JSON allows such trailing blanks, so the length alone is at fault.
  const std::vector<Case> cases{
      {"other workspace", [&] { test::write_file(meta, "{\"workspace\": \"/elsewhere\"}"); },
       "refusing to migrate mailbox " + m.root + ": workspace metadata names /elsewhere, expected " + workspace},
      {"symbolic link",
       [&] {
         test::write_file(sandbox.path("real.json"), big_ok);
         ASSERT_EQ(::symlink(sandbox.path("real.json").c_str(), meta.c_str()), 0);
       },
       "open mailbox metadata " + meta + ": Too many levels of symbolic links (os error 40)"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0); }, "mailbox metadata is not a regular file: " + meta},
      {"over the cap", [&] { test::write_file(meta, big_ok + std::string(65537 - big_ok.size(), ' ')); },
       "mailbox metadata " + meta + " exceeds the 65536-byte cap (got 65537 bytes)"},
      {"not an object", [&] { test::write_file(meta, "[]"); }, "parse mailbox metadata " + meta + ": "},
      {"no workspace key", [&] { test::write_file(meta, "{}"); },
       "parse mailbox metadata " + meta + ": missing field `workspace`"},
      {"repeated key", [&] { test::write_file(meta, "{\"workspace\": \"/a\", \"workspace\": \"/a\"}"); },
       "parse mailbox metadata " + meta + ": duplicate field `workspace`"},
  };
  for (const auto& c : cases) {
    ::unlink(meta.c_str());
    c.plant();
    auto r = ensure_workspace(paths, workspace);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 tests for a prefix. The expected text of the "not an object" case ends
    // where the parser's own wording begins.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << ": " << r.error().to_string();
  }
  // Exactly at the cap is fine.
  ::unlink(meta.c_str());
  test::write_file(meta, big_ok + std::string(65536 - big_ok.size(), ' '));
  EXPECT_TRUE(ensure_workspace(paths, workspace));
}

TEST_F(MailboxTest, RefusesAWorkspaceThatIsNotUtf8) {
  auto r = ensure_workspace(paths, workspace + "/\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "workspace path must be valid UTF-8");
  // The path is checked before any directory is made, so a refused workspace leaves no trace in
  // the state directory.
  EXPECT_FALSE(test::exists(paths.state_dir + "/messages"));
}

TEST_F(MailboxTest, TakesOverALegacyOnlyMailboxByRenaming) {
  const MessagePaths old = legacy();
  const MessageEnvelope e = note();
  // The legacy mailbox is filled before the first ensure_workspace call. Calling it earlier would
  // create the current mailbox, and the legacy one would then be merged instead of renamed.
  put(old, e);
  test::write_file(old.metadata, "{\"workspace\": \"" + workspace + "\"}");
  ::mkdir(old.cursors.c_str(), 0700);
  test::write_file(old.cursors + "/" + e.id.to_string() + ".json", "{\"acked_through\": null}");
  struct stat before {};
  ASSERT_EQ(::stat(old.root.c_str(), &before), 0);

  ASSERT_TRUE(ensure_workspace(paths, workspace));
  EXPECT_FALSE(test::exists(old.root));
  const MessagePaths now = current();
  struct stat after {};
  ASSERT_EQ(::stat(now.root.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same directory, renamed
  EXPECT_TRUE(test::exists(now.msgs + "/" + e.id.to_string() + ".json"));
  // Moved whole, not merged: the cursor keeps its old bytes.
  EXPECT_EQ(read(now.cursors + "/" + e.id.to_string() + ".json"), "{\"acked_through\": null}");
  // The planted metadata is a single line without a final newline, unlike the indented form
  // written for a new mailbox, so equal bytes show that it was carried over and not regenerated.
  EXPECT_EQ(read(now.metadata), "{\"workspace\": \"" + workspace + "\"}");
}

TEST_F(MailboxTest, MergesALegacyMailboxBesideTheCurrentOneOnEveryUse) {
  // Creating the current mailbox first is what forces a merge here.
  ASSERT_TRUE(ensure_workspace(paths, workspace));
  const MessagePaths old = legacy();
  const MessageEnvelope e = note();
  put(old, e);
  test::write_file(old.metadata, "{\"workspace\": \"" + workspace + "\"}");

  ASSERT_TRUE(ensure_workspace(paths, workspace));
  // The merge empties the legacy directory but leaves its root standing, so later calls find it
  // again and check it again.
  EXPECT_TRUE(test::exists(old.root));
  EXPECT_FALSE(test::exists(old.msgs + "/" + e.id.to_string() + ".json"));
  EXPECT_TRUE(test::exists(current().msgs + "/" + e.id.to_string() + ".json"));
  EXPECT_TRUE(ensure_workspace(paths, workspace));

  // Without metadata nothing ties the legacy directory to this workspace, so the call is refused
  // even though no message is left in it. The second round shows that the first refusal neither
  // repaired nor removed anything.
  ASSERT_EQ(::unlink(old.metadata.c_str()), 0);
  for (int k = 0; k < 2; ++k) {
    auto r = ensure_workspace(paths, workspace);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "mailbox metadata is missing: " + old.metadata);
  }
}

}  // namespace
}  // namespace vorsa
