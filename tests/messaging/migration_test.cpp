/*
 * Checks the merge of a legacy mailbox into the current one, which ensure_workspace runs when both
 * exist. The merge validates and compares the files before it changes any, then moves new files,
 * drops duplicates, combines the cursors of one consumer and clears away free lock files. Files
 * count as equal when they hold the same JSON document, not the same bytes. The last test ends the
 * merge in the middle, step by step, and expects the next ensure_workspace call to complete it.
 */
#include "messaging/migration.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/mailbox.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

// A workspace whose current mailbox exists and beside which a legacy
// mailbox is then planted.
class MigrationTest : public MailboxTest {
 protected:
  // The current mailbox must exist before plant_legacy runs; otherwise the next ensure would
  // rename the legacy directory and the merge would never be reached.
  void SetUp() override { ASSERT_TRUE(ensure_workspace(paths, workspace)); }

  // Plants the metadata too, since a legacy mailbox without it is refused before any file is
  // looked at.
  void plant_legacy() {
    ASSERT_TRUE(ensure_private_dir(legacy().msgs));
    ASSERT_TRUE(ensure_private_dir(legacy().cursors));
    test::write_file(legacy().metadata, "{\"workspace\": \"" + workspace + "\"}\n");
  }
  static std::string msg(const MessagePaths& m, const Uuid& id) { return m.msgs + "/" + id.to_string() + ".json"; }
  // Cursors and their locks share the consumer id as stem and differ in the extension, so ".lock"
  // gives the lock path.
  static std::string cur(const MessagePaths& m, const Uuid& id, const char* ext = ".json") {
    return m.cursors + "/" + id.to_string() + ext;
  }
  // Parses the file form and prints it again without layout, which gives the same document in
  // different bytes.
  static std::string compact(const MessageEnvelope& e) {
    return json::to_compact(nlohmann::json::parse(*envelope_file_form(e)));
  }
  Result<MessagePaths> ensure() { return ensure_workspace(paths, workspace); }
};

TEST_F(MigrationTest, MovesNewFilesAndDropsDuplicates) {
  plant_legacy();
  const MessageEnvelope moved = note("moved");
  const MessageEnvelope dup = note("dup");
  put(legacy(), moved);
  put(current(), dup);
  // A comparison by bytes would report a collision here. The current copy is kept and the legacy
  // one deleted, which the check against dup_bytes confirms.
  test::write_file(msg(legacy(), dup.id), compact(dup));  // the same document, written compactly
  const std::string dup_bytes = read(msg(current(), dup.id));
  const Uuid reader = Uuid::new_v4();
  // No current cursor exists for this reader, so the file can be moved as it is, and its watermark
  // need not be turned into a list of ids.
  const std::string watermark = "{\"acked_through\": \"" + moved.id.to_string() + "\"}";
  test::write_file(cur(legacy(), reader), watermark);
  // Equal documents: the legacy cursor goes, the current one stays as it is.
  const Uuid twin = Uuid::new_v4();
  test::write_file(cur(legacy(), twin), "{\"exceptions\": [\"" + dup.id.to_string() + "\"]}");
  test::write_file(cur(current(), twin), "{ \"exceptions\" : [ \"" + dup.id.to_string() + "\" ] }");

  ASSERT_TRUE(ensure());
  EXPECT_FALSE(test::exists(msg(legacy(), moved.id)));
  EXPECT_FALSE(test::exists(msg(legacy(), dup.id)));
  EXPECT_EQ(read(msg(current(), moved.id)), *envelope_file_form(moved));
  EXPECT_EQ(read(msg(current(), dup.id)), dup_bytes);
  EXPECT_FALSE(test::exists(cur(legacy(), reader)));
  EXPECT_EQ(read(cur(current(), reader)), watermark);  // moved unchanged, watermark and all
  EXPECT_FALSE(test::exists(cur(legacy(), twin)));
  EXPECT_EQ(read(cur(current(), twin)), "{ \"exceptions\" : [ \"" + dup.id.to_string() + "\" ] }");
  EXPECT_EQ(list_messages(paths, workspace)->size(), 2u);
  EXPECT_TRUE(ensure());  // an emptied legacy mailbox merges again, doing nothing
  EXPECT_TRUE(test::exists(legacy().root));
}

TEST_F(MigrationTest, MergesTwoCursorsOfOneConsumer) {
  plant_legacy();
  MessageEnvelope a = note(), x = note(), y = note(), b = note();
  a.id = Uuid::v7_at(1000);
  x.id = Uuid::v7_at(2000);
  y.id = Uuid::v7_at(2500);
  b.id = Uuid::v7_at(3000);
  put(current(), a);
  put(legacy(), x);
  put(legacy(), y);
  put(current(), b);
  const Uuid reader = Uuid::new_v4();
  // The legacy watermark at x (2000) acknowledges everything up to that id, so a (1000) and x; the
  // current cursor adds y (2500). b (3000) is covered by neither and must stay unread. Since a
  // lies in the current mailbox and x in the legacy one, the watermark has to be applied to the
  // messages of both.
  test::write_file(cur(legacy(), reader), "{\"acked_through\": \"" + x.id.to_string() + "\"}");
  test::write_file(cur(current(), reader), "{\"exceptions\": [\"" + y.id.to_string() + "\"]}");

  ASSERT_TRUE(ensure());
  EXPECT_EQ(read(cur(current(), reader)), cursor_text({a.id, x.id, y.id}));
  EXPECT_FALSE(test::exists(cur(legacy(), reader)));
}

TEST_F(MigrationTest, AConflictFoundWhilePlanningChangesNothing) {
  plant_legacy();
  const MessageEnvelope ok_one = note("movable");
  put(legacy(), ok_one);
  MessageEnvelope ours = note("ours");
  ours.data = nlohmann::json::parse("{\"n\": 1}");
  MessageEnvelope theirs = ours;
  // As JSON text 1 and 1.0 are close, but one parses as an integer and the other as a
  // floating-point number, which is enough for a collision.
  theirs.data = nlohmann::json::parse("{\"n\": 1.0}");  // a number of another kind is a change
  put(current(), ours);
  put(legacy(), theirs);
  // The movable message must still be in the legacy mailbox after the failure, so no file is moved
  // until the whole plan has been checked. The second round shows that the first left the state as
  // it was and that the same error comes back.
  for (int k = 0; k < 2; ++k) {
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "mailbox message collision: " + msg(legacy(), ours.id) + " and " +
                                         msg(current(), ours.id) + " have different content");
    EXPECT_TRUE(test::exists(msg(legacy(), ok_one.id)));
    EXPECT_FALSE(test::exists(msg(current(), ok_one.id)));
  }
  ::unlink(msg(legacy(), ours.id).c_str());

  struct Case {
    std::string name;
    std::function<std::string()> plant;  // the planted path
    std::string error;
  };
  MessageEnvelope foreign = note();
  foreign.workspace = "/elsewhere";
  // These faults are found during planning too. The symbolic link points to a valid message of the
  // same mailbox, so it is refused for being a link; the cursor is refused because "[" is not
  // complete JSON.
  const std::vector<Case> cases{
      {"not named by a UUID",
       [&] {
         test::write_file(legacy().msgs + "/notes.json", *envelope_file_form(note()));
         return legacy().msgs + "/notes.json";
       },
       "validate legacy mailbox message " + legacy().msgs + "/notes.json: parse mailbox message filename UUID"},
      {"another workspace", [&] { return put(legacy(), foreign); },
       "validate legacy mailbox message " + msg(legacy(), foreign.id) + ": mailbox message " + foreign.id.to_string() +
           " belongs to workspace /elsewhere"},
      {"a symbolic link",
       [&] {
         const std::string p = msg(legacy(), Uuid::new_v7());
         EXPECT_EQ(::symlink(msg(legacy(), ok_one.id).c_str(), p.c_str()), 0);
         return p;
       },
       "refusing to migrate non-file mailbox entry "},
      {"a bad cursor",
       [&] {
         const std::string p = cur(legacy(), Uuid::new_v4());
         test::write_file(p, "[");
         return p;
       },
       "validate legacy mailbox cursor "},
  };
  // plant returns the path it created so that it can be removed after the check; left in place, it
  // could cause the next case to fail with the wrong error.
  for (const auto& c : cases) {
    const std::string planted = c.plant();
    auto r = ensure();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << "\n  got: " << r.error().to_string();
    EXPECT_TRUE(test::exists(msg(legacy(), ok_one.id))) << c.name;
    ::unlink(planted.c_str());
  }
  // With the last obstacle gone the merge goes through, so the earlier refusals left nothing
  // behind that blocks it.
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(test::exists(msg(current(), ok_one.id)));
}

TEST_F(MigrationTest, ComparesFilesAsJsonDocuments) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Key order and blanks do not matter, while array order and an extra null member do. 1 differs
  // from 1.0 and 1e0 because the kind of number counts, but 1.5 and 15e-1 are the same
  // floating-point value. A repeated key is not folded into one, and the two broken texts give
  // false, not an error.
  const std::vector<Case> cases{
      {"{\"a\": 1, \"b\": [true, null]}", "{\"a\": 1, \"b\": [true, null]}", true},
      {"{\"a\": 1, \"b\": [true, null]}", "{ \"b\" : [true,null] ,\n \"a\":1 }", true},
      {"{\"a\": 1}", "{\"a\": 1.0}", false},
      {"{\"a\": 1}", "{\"a\": 1e0}", false},
      {"{\"a\": 1.5}", "{\"a\": 15e-1}", true},
      {"{\"a\": -2}", "{\"a\": -2.0}", false},
      {"[1, 2]", "[2, 1]", false},
      {"{\"a\": \"x\"}", "{\"a\": \"x\", \"b\": null}", false},
      {"{\"a\": 1, \"a\": 1}", "{\"a\": 1}", false},
      {"{", "{ ", false},
  };
  for (const auto& c : cases) {
    test::write_file(sandbox.path("a.json"), c.a);
    test::write_file(sandbox.path("b.json"), c.b);
    auto r = json_files_equal(sandbox.path("a.json"), sandbox.path("b.json"), "mailbox message", 524288);
    ASSERT_TRUE(r) << c.a;
    EXPECT_EQ(*r, c.equal) << c.a << " vs " << c.b;
  }
  // A missing file is an error and not a difference, so that a vanished file is not mistaken for a
  // conflict. The third argument supplies the noun at the start of the error text.
  auto gone = json_files_equal(sandbox.path("a.json"), sandbox.path("none.json"), "mailbox cursor", 65536);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "mailbox cursor disappeared during migration: " + sandbox.path("none.json"));
}

TEST_F(MigrationTest, DrainsFreeLegacyCursorLocksOnly) {
  plant_legacy();
  const Uuid free_one = Uuid::new_v4();
  const Uuid busy = Uuid::new_v4();
  test::write_file(cur(legacy(), free_one, ".lock"), "");
  {
    // The lock is held until this block closes. The merge must leave a held lock file alone: if it
    // were deleted, another process could create and lock a new file under the same name while the
    // first holder still believed itself alone.
    auto held = FileLock::exclusive(cur(legacy(), busy, ".lock"), false);
    ASSERT_TRUE(held);
    ASSERT_TRUE(ensure());
    EXPECT_FALSE(test::exists(cur(legacy(), free_one, ".lock")));
    EXPECT_TRUE(test::exists(cur(legacy(), busy, ".lock")));
  }
  // The holder is gone now, so the next use of the mailbox removes the lock file that the previous
  // one had to leave.
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(test::exists(cur(legacy(), busy, ".lock")));
}

// The merge is cut off (the process ends at once) after each change it
// makes in turn; the next use of the mailbox finishes it with nothing lost
// and nothing doubled.
TEST_F(MigrationTest, RecoversFromACrashAfterEveryStep) {
  // Fixed times make the listing order known: moved, dup, kept.
  MessageEnvelope moved = note("moved"), dup = note("dup"), kept = note("kept");
  moved.id = Uuid::v7_at(1000);
  dup.id = Uuid::v7_at(2000);
  kept.id = Uuid::v7_at(3000);
  const Uuid mover = Uuid::new_v4();
  const Uuid merger = Uuid::new_v4();
  const Uuid lock_only = Uuid::new_v4();

  bool finished = false;
  // Round 0 ends the child at the first reported change, round 1 at the second, and so on. Once
  // crash_at exceeds the number of changes the merge runs to its end, and that round is the last.
  // The limit of 50 stops the loop if that point never comes.
  for (int crash_at = 0; !finished; ++crash_at) {
    ASSERT_LT(crash_at, 50);
    Paths p = paths;
    // A state directory of its own for each round keeps the remains of one interrupted merge out
    // of the next.
    p.state_dir = sandbox.path("state-" + std::to_string(crash_at));
    ASSERT_TRUE(ensure_private_dir(p.state_dir));
    const MessagePaths now = *ensure_workspace(p, workspace);
    const MessagePaths old = message_paths_for_key(p.state_dir, legacy_workspace_key(workspace));
    ASSERT_TRUE(ensure_private_dir(old.msgs));
    ASSERT_TRUE(ensure_private_dir(old.cursors));
    test::write_file(old.metadata, "{\"workspace\": \"" + workspace + "\"}");
    put(old, moved);
    put(old, dup);
    put(now, dup);
    put(now, kept);
    test::write_file(cur(old, mover), "{\"exceptions\": [\"" + moved.id.to_string() + "\"]}");
    test::write_file(cur(old, merger), "{\"acked_through\": \"" + dup.id.to_string() + "\"}");
    test::write_file(cur(now, merger), "{\"exceptions\": [\"" + kept.id.to_string() + "\"]}");
    test::write_file(cur(old, lock_only, ".lock"), "");

    // The exit code tells the outcomes apart: 0 for a cut-off merge, 3 for a completed one and 1
    // for a merge that returned an error, which is a failure in any round.
    test::Child child = test::Child::fork([&] {
      int changes = 0;
      auto r = detail::merge_legacy_mailbox(now, old, workspace, [&] {
        // _exit ends the process without running destructors or exit handlers, so no cleanup code
        // gets a chance to tidy up the half-done merge.
        if (changes++ == crash_at) ::_exit(0);
      });
      return r ? 3 : 1;
    });
    auto status = child.wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << crash_at;
    ASSERT_NE(WEXITSTATUS(*status), 1) << crash_at;
    finished = WEXITSTATUS(*status) == 3;

    // Recovery takes the ordinary path, with no special call: whatever the child left must be a
    // state from which a normal merge can continue.
    auto again = ensure_workspace(p, workspace);
    ASSERT_TRUE(again) << crash_at << ": " << again.error().to_string();
    auto listed = list_messages(p, workspace);
    ASSERT_TRUE(listed) << crash_at;
    // Three and not four: dup was planted in both mailboxes and must be listed once, wherever the
    // merge was cut off.
    ASSERT_EQ(listed->size(), 3u) << crash_at;
    EXPECT_EQ((*listed)[0], moved);
    EXPECT_EQ((*listed)[1], dup);
    EXPECT_EQ((*listed)[2], kept);
    EXPECT_TRUE(json_files(old.msgs)->empty()) << crash_at;
    EXPECT_TRUE(json_files(old.cursors)->empty()) << crash_at;
    EXPECT_EQ(read(cur(now, mover)), "{\"exceptions\": [\"" + moved.id.to_string() + "\"]}") << crash_at;
    // The legacy watermark at dup (2000) covers moved (1000) and dup, and the current cursor adds
    // kept (3000). This must hold even when the messages had already been moved before the cut, so
    // the watermark cannot be read against the legacy messages alone.
    EXPECT_EQ(read(cur(now, merger)), cursor_text({moved.id, dup.id, kept.id})) << crash_at;
    EXPECT_FALSE(test::exists(cur(old, lock_only, ".lock"))) << crash_at;
  }
}

}  // namespace
}  // namespace vorsa
