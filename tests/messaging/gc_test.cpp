/*
 * Tests how a mailbox is kept small. write_message trims to 1000 messages and 10 MiB as it appends
 * and returns the unread messages lost; gc_workspace removes messages by age, old cursors and
 * locks, and leftover temporary files; maybe_gc runs that collection at most once in 300 seconds.
 * The fixture creates the mailbox up front and stores files directly with put, which applies no
 * quota, so tests can overfill it. Age is simulated through created_at and file modification
 * times, not by waiting.
 */
#include "messaging/gc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/cursor.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/messages.hpp"
#include "messaging/sending.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

class GcTest : public MailboxTest {
 protected:
  // The base class has already set up paths and workspace when this runs. The mailbox therefore
  // exists before each test body starts, and tests can place files in it at once.
  GcTest() : mailbox(*ensure_workspace(paths, workspace)) {}

  std::string msg(const Uuid& id) const { return mailbox.msgs + "/" + id.to_string() + ".json"; }
  // With ".lock" as `ext` this names the lock file that belongs to the cursor.
  std::string cursor(const Uuid& id, const char* ext = ".json") const {
    return mailbox.cursors + "/" + id.to_string() + ext;
  }
  size_t count() const { return message_files(mailbox.msgs)->size(); }
  // A stored message made at `ms`, padded with a payload to `size` bytes.
  Uuid put_at(uint64_t ms, size_t size = 0, std::optional<uint64_t> created_at = std::nullopt) {
    MessageEnvelope e = note("x", created_at);
    e.id = Uuid::v7_at(ms);
    if (size) {
      // The empty string is set first so that the size measured next already includes the data
      // member and its quotes. Each 'p' then adds exactly one byte. `size` must not be below that
      // measured size, or the unsigned subtraction wraps.
      e.data = std::string();
      e.data = std::string(size - envelope_file_form(e)->size(), 'p');
    }
    put(mailbox, e);
    return e.id;
  }

  const MessagePaths mailbox;
};

TEST_F(GcTest, TheAppendKeepsTheNewest1000AndNeverTheNewOne) {
  std::vector<Uuid> old;
  for (uint64_t k = 0; k < 1000; ++k) old.push_back(put_at(2000 + k));
  // The new message sorts first, but it is the one being written.
  MessageEnvelope fresh = note();
  // Ids order the messages, so 1000 sorts before the stored 2000 to 2999 and would be the first to
  // go. The append spares its own message and removes old[0] instead.
  fresh.id = Uuid::v7_at(1000);
  ASSERT_TRUE(write_message(paths, fresh));
  EXPECT_EQ(count(), 1000u);
  EXPECT_TRUE(test::exists(msg(fresh.id)));
  EXPECT_FALSE(test::exists(msg(old[0])));
  EXPECT_TRUE(test::exists(msg(old[1])));

  put_at(5000);
  auto lock = lock_mailbox(mailbox);
  ASSERT_TRUE(lock);
  // There are 1001 messages again, and no append is under way to shield the oldest. The message
  // spared before is now the one removed.
  auto pruned = prune_workspace_locked(mailbox, workspace, std::nullopt, false);
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(pruned->report, (GcReport{1, 1000}));
  EXPECT_FALSE(test::exists(msg(fresh.id)));
}

// The quota keeps the newest messages, read or not; what it removed unread
// is told by reader: a session of the workspace it is addressed to that has
// not acknowledged it, or the tag of a session yet to come.
TEST_F(GcTest, TheAppendTellsWhoseUnreadMessagesItRemoved) {
  const SessionRecord peer = add_record("peer", 1, "claude");
  const SessionRecord other = add_record("other", 2, "codex");
  add_record("peer", 3, "claude", sandbox.path("elsewhere"));  // another workspace's: no reader here
  // Stores with put, so the messages build up without any trimming.
  auto message = [&](uint64_t ms, Recipient to) {
    MessageEnvelope e = note();
    e.id = Uuid::v7_at(ms);
    e.to = std::move(to);
    put(mailbox, e);
    return e.id;
  };
  // By time: 1000 is read by its addressee; 1001 is unread by peer; 1002 is a broadcast that other
  // has not read; 1003 waits for a session tagged later; 1004 is read by both; 1005 has no reader;
  // 1006 is read by the one codex session. Losing the lot would therefore cost three messages.
  const Uuid read_by_peer = message(1000, TagRecipient{"peer", peer.id});
  message(1001, TagRecipient{"peer", peer.id});
  const Uuid read_by_peer_only = message(1002, BroadcastRecipient{true});
  message(1003, TagRecipient{"later", std::nullopt});
  const Uuid read_by_both = message(1004, BroadcastRecipient{true});
  message(1005, EngineRecipient{"grok"});  // no reader of that engine: nobody's loss
  const Uuid read_by_other = message(1006, EngineRecipient{"codex"});
  // The seven messages above and these 993 fill the quota exactly. The fillers have later ids, so
  // the seven go first.
  for (uint64_t k = 0; k < 1000 - 7; ++k) put_at(2000 + k);
  ASSERT_TRUE(ensure_private_dir(mailbox.cursors));
  test::write_file(cursor(peer.id), cursor_text({read_by_peer, read_by_peer_only, read_by_both}));
  test::write_file(cursor(other.id), cursor_text({read_by_both, read_by_other}));

  auto fresh = write_message(paths, note());  // the 1001st: one goes
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(*fresh, UnreadLoss{}) << "the oldest was read";

  // Five more over the quota, as files of an older writer left them: the
  // append removes the other six old ones.
  for (uint64_t k = 0; k < 5; ++k) put_at(3000 + k);
  auto loss = write_message(paths, note());
  ASSERT_TRUE(loss) << loss.error().to_string();
  EXPECT_EQ(count(), 1000u);
  // 1000 + 5 + 1 is 1006, so the messages made at 1001 to 1006 go. Those at 1001, 1002 and 1003
  // were unread, by peer, other and later in turn.
  EXPECT_EQ(loss->messages, 3u);
  EXPECT_EQ(loss->readers, (std::map<std::string, uint64_t>{{"later", 1}, {"other", 1}, {"peer", 1}}));
}

TEST_F(GcTest, TheAppendKeepsTheMailboxWithin10MiB) {
  std::vector<Uuid> ids;
  for (uint64_t k = 0; k < 20; ++k) ids.push_back(put_at(1000 + k, 500000));  // 10 000 000 bytes
  MessageEnvelope big = note();
  big.id = Uuid::v7_at(5000);
  // 10 MiB is 10485760 bytes, which leaves 485760 free. This payload alone is larger, so one old
  // message must go, and removing one frees enough. The count of 21 is far below 1000, so the byte
  // limit is what acts.
  big.data = std::string(499000, 'q');
  ASSERT_TRUE(write_message(paths, big));
  EXPECT_FALSE(test::exists(msg(ids[0])));
  EXPECT_TRUE(test::exists(msg(ids[1])));
  uint64_t total = 0;
  const auto files = message_files(mailbox.msgs);
  ASSERT_TRUE(files);
  for (const auto& f : *files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    total += static_cast<uint64_t>(st.st_size);
  }
  EXPECT_LE(total, kMaxMailboxBytes);
  EXPECT_GT(total + 500000, kMaxMailboxBytes);  // only as much as needed went
}

TEST_F(GcTest, CollectionRemovesMessagesOlderThanSevenDays) {
  // 604800 seconds are seven days. A message of exactly that age stays, and one second more
  // expires it. A creation time ahead of the clock must not expire, though a plain unsigned
  // subtraction would make its age huge.
  EXPECT_FALSE(message_expired(1000, 1000 + 604800));
  EXPECT_TRUE(message_expired(1000, 1000 + 604801));
  EXPECT_FALSE(message_expired(5000, 1000));  // from the future

  const uint64_t now = now_ms() / 1000;
  // Expiry goes by created_at, not by the time in the id: all three ids date from the first
  // seconds of 1970, yet two of them stay. The 120 seconds are slack for the time the test itself
  // takes.
  const Uuid expired = put_at(1000, 0, now - 604800 - 120);
  const Uuid young = put_at(2000, 0, now - 604800 + 120);
  const Uuid future = put_at(3000, 0, now + 3600);
  auto report = gc_workspace(paths, workspace);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report, (GcReport{1, 2, 1}));  // for "peer", who has not read it
  EXPECT_FALSE(test::exists(msg(expired)));
  EXPECT_TRUE(test::exists(msg(young)));
  EXPECT_TRUE(test::exists(msg(future)));
}

TEST_F(GcTest, AForeignMessageStopsACollectionButNotTheAppend) {
  const Uuid old = put_at(1000, 0, now_ms() / 1000 - 604800 - 120);
  MessageEnvelope foreign = note();
  foreign.id = Uuid::v7_at(2000);
  foreign.workspace = "/elsewhere";
  put(mailbox, foreign);
  auto r = gc_workspace(paths, workspace);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("belongs to workspace /elsewhere"), std::string::npos) << r.error().to_string();
  // The expired message sorts before the foreign one and is still there, so the collection failed
  // before removing it.
  EXPECT_TRUE(test::exists(msg(old)));
  EXPECT_TRUE(write_message(paths, note()));
}

TEST_F(GcTest, StaleCursorsOfGoneSessionsGoLiveOnesStay) {
  const uint64_t now = now_ms() / 1000;
  test::write_file(sandbox.path("probe"), "");
  age_file(sandbox.path("probe"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("probe").c_str(), &st), 0);
  const uint64_t t = static_cast<uint64_t>(st.st_mtim.tv_sec);
  // 2592000 seconds are 30 days, and again the exact limit is not yet stale. A missing file counts
  // as not stale rather than as an error.
  EXPECT_FALSE(*stale_at(sandbox.path("probe"), t + 2592000));
  EXPECT_TRUE(*stale_at(sandbox.path("probe"), t + 2592001));
  EXPECT_FALSE(*stale_at(sandbox.path("absent"), now));

  const Uuid kept_message = put_at(1000);
  // The cases cross three things: whether the session is live in this workspace, how old the files
  // are, and whether cursor and lock both exist. orphan_lock, fresh_lock and live_lock have no
  // cursor, and no_lock has a cursor alone.
  const Uuid live = add_record("live").id;
  const Uuid elsewhere = add_record("live", 1, "claude", std::string("/other/workspace")).id;
  const Uuid gone = Uuid::new_v4();
  const Uuid recent = Uuid::new_v4();
  const Uuid orphan_lock = Uuid::new_v4();
  const Uuid fresh_lock = Uuid::new_v4();
  const Uuid no_lock = Uuid::new_v4();
  const Uuid live_lock = add_record("y").id;
  // Planted as a watermark so that a cursor the collection has normalised differs from one it
  // merely left alone.
  const std::string watermark = "{\"acked_through\": \"" + kept_message.to_string() + "\"}";
  for (const Uuid& id : {live, elsewhere, gone, recent, no_lock}) test::write_file(cursor(id), watermark);
  for (const Uuid& id : {live, elsewhere, gone, recent, orphan_lock, fresh_lock, live_lock}) {
    test::write_file(cursor(id, ".lock"), "");
  }
  // Ageing comes after all the writes, since writing a file resets its modification time. The 600
  // seconds keep each file well to one side of the 30-day limit.
  for (const Uuid& id : {live, elsewhere, gone}) age_file(cursor(id), 2592000 + 600);
  for (const Uuid& id : {live, elsewhere, gone, orphan_lock, live_lock}) age_file(cursor(id, ".lock"), 2592000 + 600);
  age_file(cursor(recent), 2592000 - 600);

  auto report = gc_workspace(paths, workspace);
  ASSERT_TRUE(report) << report.error().to_string();
  const std::string normal = cursor_text({kept_message});
  // A live session's cursor stays, whatever its age, and is normalised.
  EXPECT_EQ(read(cursor(live)), normal);
  // Live only counts in this workspace.
  EXPECT_FALSE(test::exists(cursor(elsewhere)));
  EXPECT_FALSE(test::exists(cursor(elsewhere, ".lock")));
  EXPECT_FALSE(test::exists(cursor(gone)));
  EXPECT_FALSE(test::exists(cursor(gone, ".lock")));
  EXPECT_EQ(read(cursor(recent)), normal);
  // A lock with no cursor goes when it is old and its session is gone. The next two checks change
  // one condition each, a live session and a new file, and either one keeps the lock.
  EXPECT_FALSE(test::exists(cursor(orphan_lock, ".lock")));
  EXPECT_TRUE(test::exists(cursor(live_lock, ".lock")));
  EXPECT_TRUE(test::exists(cursor(fresh_lock, ".lock")));
  // A cursor without a lock gets a fresh one.
  EXPECT_EQ(read(cursor(no_lock)), normal);
  ASSERT_EQ(::stat(cursor(no_lock, ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer killed while it replaced a message, a cursor or the metadata
// left its temporary file, which no listing of messages or cursors sees. A
// collection removes those whose writer is gone, and only those.
TEST_F(GcTest, ACollectionSweepsTheTemporariesOfKilledWriters) {
  const Uuid kept = put_at(1000);
  const std::string reader = Uuid::new_v4().to_string() + ".json";
  const uint32_t gone = test::gone_pid();
  // The test's own process stands for a writer still at work, so temporaries marked with its pid
  // must stay.
  const auto self = static_cast<uint32_t>(::getpid());
  const std::string dead[] = {
      test::place_temporary(mailbox.msgs, "history", gone),
      test::place_temporary(mailbox.cursors, reader, gone),
      test::place_temporary(mailbox.root, "workspace.json", gone),
  };
  const std::string running[] = {
      test::place_temporary(mailbox.msgs, "history", self),
      test::place_temporary(mailbox.cursors, reader, self),
  };
  auto report = gc_workspace(paths, workspace);
  ASSERT_TRUE(report) << report.error().to_string();
  // Swept temporaries do not count as removed messages: the report shows none removed and one
  // remaining.
  EXPECT_EQ(*report, (GcReport{0, 1}));
  EXPECT_TRUE(test::exists(msg(kept)));
  for (const auto& path : dead) EXPECT_FALSE(test::exists(path)) << path;
  for (const auto& path : running) EXPECT_TRUE(test::exists(path)) << path;
}

TEST_F(GcTest, ABusyCursorIsLeftForTheNextCollection) {
  const Uuid gone = Uuid::new_v4();
  test::write_file(cursor(gone), "{}");
  age_file(cursor(gone), 2592000 + 600);
  {
    // The lock is released at the end of this block. While it is held, the collection skips the
    // stale cursor and still succeeds; the next one removes it.
    auto held = FileLock::exclusive(cursor(gone, ".lock"), false);
    ASSERT_TRUE(held);
    ASSERT_TRUE(gc_workspace(paths, workspace));
    EXPECT_TRUE(test::exists(cursor(gone)));
  }
  ASSERT_TRUE(gc_workspace(paths, workspace));
  EXPECT_FALSE(test::exists(cursor(gone)));
}

TEST_F(GcTest, MaybeGcCollectsAtMostOncePer300Seconds) {
  // Each message stored with this time has already expired, so whether it is still there shows
  // whether maybe_gc really collected.
  const uint64_t old = now_ms() / 1000 - 604800 - 120;
  const Uuid first = put_at(1000, 0, old);
  ASSERT_TRUE(maybe_gc(paths, workspace));
  EXPECT_FALSE(test::exists(msg(first)));
  const std::string marker = read(mailbox.gc_marker());
  EXPECT_FALSE(marker.empty());
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;

  const Uuid second = put_at(2000, 0, old);
  ASSERT_TRUE(maybe_gc(paths, workspace));
  EXPECT_TRUE(test::exists(msg(second)));  // within 300 s of the last run

  // The marker's modification time tells when the last collection ran. At 200 seconds it still
  // holds the next one back; at 302 the 300 seconds are over.
  age_file(mailbox.gc_marker(), 200);
  ASSERT_TRUE(maybe_gc(paths, workspace));
  EXPECT_TRUE(test::exists(msg(second)));

  age_file(mailbox.gc_marker(), 302);
  ASSERT_TRUE(maybe_gc(paths, workspace));
  EXPECT_FALSE(test::exists(msg(second)));

  const Uuid third = put_at(3000, 0, old);
  // Without a marker the collection runs at once. The previous run was moments ago, so leaving the
  // marker in place would have kept the third message.
  ASSERT_EQ(::unlink(mailbox.gc_marker().c_str()), 0);
  ASSERT_TRUE(maybe_gc(paths, workspace));
  EXPECT_FALSE(test::exists(msg(third)));
}

// Uses the base fixture because GcTest creates the mailbox in its constructor, and here the
// collection itself has to do so.
TEST_F(MailboxTest, CollectingANewWorkspaceCreatesItsMailbox) {
  auto report = gc_workspace(paths, workspace);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report, (GcReport{0, 0}));
  EXPECT_TRUE(test::exists(current().metadata));
}

}  // namespace
}  // namespace vorsa
