/*
 * Checks the life of a message file: writing with its size caps, reading back, listing a
 * directory, and choosing what a consumer still has to read. write_message tests the sizes first,
 * then stores the envelope under its id and enforces the quota, undoing the write if that last
 * step fails. Listing first collects the .json names and then loads and validates the files,
 * failing as a whole on an invalid one. The addressing tests at the end work on envelopes in
 * memory, without a mailbox.
 */
#include "messaging/messages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/cursor.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/sending.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

std::string file_of(const MessagePaths& m, const Uuid& id) { return m.msgs + "/" + id.to_string() + ".json"; }

// The cap is inclusive: 65536 bytes pass and 65537 do not. write_message applies the same check
// with the same text, so a caller that skipped check_body_size gets no different answer.
TEST_F(MailboxTest, BodyCapIs65536Bytes) {
  EXPECT_TRUE(check_body_size(std::string(65536, 'x')));
  EXPECT_TRUE(write_message(paths, note(std::string(65536, 'x'))));
  const std::string refused =
      "message body exceeds the 65536-byte cap (got 65537 bytes); point at a file in the workspace instead of "
      "pasting large content";
  auto r = check_body_size(std::string(65537, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), refused);
  auto w = write_message(paths, note(std::string(65537, 'x')));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), refused);
}

TEST_F(MailboxTest, FileCapCountsTheFinalNewline) {
  MessageEnvelope e = note("b");
  e.data = std::string();
  // The size of the file form with an empty data string. An 'x' needs no JSON escape and adds
  // exactly one byte, so a string of 524288 - base characters lands exactly on the cap and one
  // more character goes over it.
  const size_t base = envelope_file_form(e)->size();
  e.data = std::string(524288 - base, 'x');
  ASSERT_EQ(envelope_file_form(e)->size(), 524288u);
  MessageEnvelope over = e;
  // A separate id makes the later write of e a first write of its id, whatever became of this
  // envelope.
  over.id = Uuid::new_v7();
  over.data = std::string(524289 - base, 'x');

  auto r = write_message(paths, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "serialized message envelope exceeds the 524288-byte cap (got 524289 bytes)");
  EXPECT_FALSE(test::exists(paths.state_dir + "/messages"));  // refused before the mailbox was touched
  ASSERT_TRUE(write_message(paths, e));
  EXPECT_EQ(*read_message(paths, workspace, e.id), e);
}

TEST_F(MailboxTest, WritesOnceAndReadsBack) {
  const MessageEnvelope e = note("first");
  ASSERT_TRUE(write_message(paths, e));
  const std::string path = file_of(current(), e.id);
  EXPECT_EQ(read(path), *envelope_file_form(e));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same id with another body: the write must be refused, and the read below must still return
  // the first body. An id therefore stands for one fixed content.
  MessageEnvelope again = e;
  again.body = "second";
  auto r = write_message(paths, again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "message " + e.id.to_string() + " already exists");
  EXPECT_EQ(*read_message(paths, workspace, e.id), e);

  // A stored workspace that differs only by a trailing separator matches.
  MessageEnvelope slash = note();
  // The read must return the workspace as it is stored, with both slashes. Paths are compared
  // leniently, but the envelope is not rewritten.
  slash.workspace = workspace + "//";
  put(current(), slash);
  EXPECT_EQ(*read_message(paths, workspace, slash.id), slash);
}

TEST_F(MailboxTest, ReadOfAMissingOrLinkedMessageFailsToOpen) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  const Uuid missing = Uuid::new_v7();
  auto r = read_message(paths, workspace, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read mailbox message " + missing.to_string() + ": open mailbox message " +
                                       file_of(m, missing) + ": No such file or directory (os error 2)");

  const MessageEnvelope e = note();
  const std::string real = put(current(), e);
  const Uuid linked = Uuid::new_v7();
  // The link leads to a valid message file in the same mailbox, so the refusal comes from the link
  // itself and not from what it points to. Error 40 is ELOOP on Linux.
  ASSERT_EQ(::symlink(real.c_str(), file_of(m, linked).c_str()), 0);
  r = read_message(paths, workspace, linked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read mailbox message " + linked.to_string() + ": open mailbox message " +
                                       file_of(m, linked) + ": Too many levels of symbolic links (os error 40)");
}

TEST_F(MailboxTest, QuotaFailureTakesTheNewMessageBack) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  // A link named like a message stops the pruning after the append.
  const std::string trap = m.msgs + "/" + Uuid::new_v7().to_string() + ".json";
  // The new message is already on disk when the quota step meets this link and fails.
  // write_message must then delete it again, or readers would receive a message whose sender was
  // told that the write had failed.
  ASSERT_EQ(::symlink("/dev/null", trap.c_str()), 0);
  const MessageEnvelope e = note();
  auto r = write_message(paths, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("enforce mailbox quota after append: open mailbox message " + trap, 0), 0u)
      << r.error().to_string();
  EXPECT_FALSE(test::exists(file_of(m, e.id)));
}

TEST_F(MailboxTest, ListingSortsByIdAndSkipsForeignNames) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  std::vector<MessageEnvelope> made;
  // Version 7 UUIDs begin with their millisecond timestamp, so sorting by id sorts by time.
  // Written as 3000, 1000, 2000, the messages must come back as made[1], made[2], made[0].
  for (uint64_t ms : {3000u, 1000u, 2000u}) {
    MessageEnvelope e = note("at " + std::to_string(ms));
    e.id = Uuid::v7_at(ms);
    made.push_back(e);
    ASSERT_TRUE(write_message(paths, e));
  }
  // None of these names is a stem followed by a lower-case .json: one ends in .tmp, one has no
  // extension, one has no stem and one is in capitals. Their content would fail to parse, so the
  // listing succeeds only if they are skipped by name.
  for (const char* name : {".x.json.123.tmp", "README", ".json", "notes.JSON"}) {
    test::write_file(m.msgs + "/" + name, "not json");
  }
  ASSERT_EQ(::mkdir((m.msgs + "/subdir").c_str(), 0700), 0);
  auto listed = list_messages(paths, workspace);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], made[1]);
  EXPECT_EQ((*listed)[1], made[2]);
  EXPECT_EQ((*listed)[2], made[0]);

  // A directory that does not exist counts as one without messages, not as an error.
  EXPECT_TRUE(message_files(m.msgs + "/absent")->empty());
}

// A message removed by a collection between the listing of the directory
// and the opening of the file is passed over; the rest still lists.
TEST_F(MailboxTest, ListingPassesOverAMessageRemovedMeanwhile) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  const MessageEnvelope kept = note("kept");
  const MessageEnvelope gone = note("gone");
  ASSERT_TRUE(write_message(paths, kept));
  ASSERT_TRUE(write_message(paths, gone));
  // Listing and loading are called separately here so that the removal can be placed between them,
  // which a single call to list_messages would not allow.
  auto files = message_files(m.msgs);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  ASSERT_EQ(::unlink(file_of(m, gone.id).c_str()), 0);
  auto loaded = load_message_files(*files, workspace);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front(), kept);
}

TEST_F(MailboxTest, ListingFailsOnAnInvalidMessageFile) {
  const MessagePaths m = *ensure_workspace(paths, workspace);
  const MessageEnvelope good = note();
  // Gives the exact text a message file holds, so a case differs from a valid file just in the
  // detail it tests.
  auto form = [](MessageEnvelope e) { return *envelope_file_form(e); };
  MessageEnvelope schema2 = good;
  schema2.schema_version = 2;
  MessageEnvelope foreign = good;
  foreign.workspace = "/elsewhere";
  const std::string good_name = good.id.to_string() + ".json";
  const Uuid other = Uuid::new_v7();
  struct Case {
    std::string name;
    std::string content;  // empty: a directory
    std::string error;
  };
  // A .json name is taken for a message and must hold a UUID; notes.json is therefore an error,
  // where README was skipped. The byte 0xff appears in the error text as U+FFFD, which keeps the
  // message printable. The oversized file is all blanks, and its expected error shows that the
  // size is judged before the content is parsed.
  const std::vector<Case> cases{
      {"notes.json", form(good), "parse mailbox message filename UUID from " + m.msgs + "/notes.json: "},
      {"\xff.json", form(good), "mailbox message has no UTF-8 filename UUID: " + m.msgs + "/\xef\xbf\xbd.json"},
      {other.to_string() + ".json", form(good),
       "mailbox message id " + good.id.to_string() + " does not match filename id " + other.to_string() + " in " +
           m.msgs + "/" + other.to_string() + ".json"},
      {good_name, form(schema2), "unsupported mailbox message schema 2 in " + m.msgs + "/" + good_name},
      {good_name, form(foreign),
       "mailbox message " + good.id.to_string() + " belongs to workspace /elsewhere, expected " + workspace},
      {good_name, "{", "parse mailbox message " + m.msgs + "/" + good_name + ": "},
      {good_name, std::string(524289, ' '),
       "mailbox message " + m.msgs + "/" + good_name + " exceeds the 524288-byte envelope cap (got 524289 bytes)"},
      {good_name, "", "mailbox message is not a regular file: " + m.msgs + "/" + good_name},
  };
  // The planted entry is removed at the end of each round because one bad file fails the whole
  // listing, and a leftover could hide the error of the next case.
  for (const auto& c : cases) {
    const std::string path = m.msgs + "/" + c.name;
    if (c.content.empty()) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      test::write_file(path, c.content);
    }
    auto r = list_messages(paths, workspace);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << c.name << "\n  got: " << r.error().to_string();
    if (c.content.empty()) {
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
}

TEST(Addressing, FollowsTheRecipientKind) {
  const Uuid me = Uuid::new_v4();
  const Uuid someone = Uuid::new_v4();
  struct Case {
    const char* name;
    Recipient to;
    std::optional<Uuid> sender;
    std::string tag;
    std::string engine;
    bool expected;
  };
  // A tag recipient matches by tag or by session id: {"old", me} reaches me after a change of tag,
  // and {"me", someone} reaches me through the tag. Tagged messages from myself are delivered,
  // while broadcasts and engine messages from myself are not. A sender without an id cannot equal
  // the reader, so its broadcast arrives. Engines are compared as plain strings, so a reader with
  // an empty engine matches an empty engine recipient but not "claude".
  const std::vector<Case> cases{
      {"tag match", TagRecipient{"me", std::nullopt}, someone, "me", "claude", true},
      {"tag match from myself", TagRecipient{"me", std::nullopt}, me, "me", "claude", true},
      {"other tag", TagRecipient{"you", std::nullopt}, someone, "me", "claude", false},
      {"my id under my old tag", TagRecipient{"old", me}, someone, "me", "claude", true},
      {"another id under my tag", TagRecipient{"me", someone}, someone, "me", "claude", true},
      {"empty tag is a tag", TagRecipient{"", std::nullopt}, someone, "", "", true},
      {"broadcast from another", BroadcastRecipient{true}, someone, "me", "claude", true},
      {"broadcast from nobody known", BroadcastRecipient{true}, std::nullopt, "me", "claude", true},
      {"broadcast from myself", BroadcastRecipient{true}, me, "me", "claude", false},
      {"broadcast false", BroadcastRecipient{false}, someone, "me", "claude", false},
      {"engine match", EngineRecipient{"claude"}, someone, "me", "claude", true},
      {"engine from myself", EngineRecipient{"claude"}, me, "me", "claude", false},
      {"engine unknown", EngineRecipient{"claude"}, someone, "me", "", false},
      {"empty engine", EngineRecipient{""}, someone, "me", "", true},
  };
  for (const auto& c : cases) {
    MessageEnvelope e;
    e.to = c.to;
    e.from.session_id = c.sender;
    e.from.tag = "me";  // the sender's tag plays no part
    EXPECT_EQ(addressed_to(e, me, c.tag, c.engine), c.expected) << c.name;
  }
}

TEST(Addressing, UnreadKeepsListOrderAndDropsAcknowledged) {
  const MessageConsumer reader{"me", Uuid::new_v4(), "codex"};
  std::vector<MessageEnvelope> list(4);
  // Of the four messages, number 2 goes to another tag and number 1 is acknowledged below, which
  // leaves 0 and 3.
  for (size_t k = 0; k < list.size(); ++k) {
    list[k].id = Uuid::v7_at(1000 + k);
    list[k].to = TagRecipient{k == 2 ? "you" : "me", std::nullopt};
  }
  Cursor cursor;
  // An exception acknowledges just its own id. Message 0 is older than the acknowledged message 1
  // and must still come out as unread.
  cursor.exceptions = {list[1].id};
  auto unread = unread_messages(list, reader, cursor);
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[0].id, list[0].id);
  EXPECT_EQ(unread[1].id, list[3].id);
}

}  // namespace
}  // namespace vorsa
