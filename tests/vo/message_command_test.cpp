// `vo message` run as a program against a sandboxed state tree.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "messaging/cursor.hpp"
#include "messaging/mailbox.hpp"
#include "messaging/sending.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

// The tests run the built program and then read the mailbox through the library, so they check
// what was stored as well as what was printed.
class MessageCommandTest : public test::MailboxTest {
 protected:
  // The program inherits this variable, so commands without --workspace work on the fixture's
  // workspace and not on the directory the tests run in.
  MessageCommandTest() { sandbox.set_env("VORSA_WORKSPACE", workspace); }

  static test::RunResult vo(std::vector<std::string> args) {
    args.insert(args.begin(), VO_BIN);
    return test::run(args);
  }
  // Runs a command that must succeed; its standard output.
  static std::string ok(const std::vector<std::string>& args) {
    auto r = vo(args);
    EXPECT_EQ(r.exit_code(), 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    // A successful command must also be silent on standard error, so a warning fails the test.
    // Commands expected to warn or fail are run through vo() instead.
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  MessageEnvelope stored(const std::string& id_line) const {
    // A send or reply prints the id and a newline, and the newline is cut off before parsing. If
    // the text is no id, the expectation fails and the nil id is looked up, so the helper still
    // returns a message and the test goes on.
    auto id = Uuid::parse(id_line.substr(0, id_line.size() - 1));
    EXPECT_TRUE(id) << id_line;
    auto e = read_message(paths, workspace, id ? *id : Uuid());
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? *e : MessageEnvelope{};
  }
};

TEST_F(MessageCommandTest, RefusesBadCombinationsBeforeStoringAnything) {
  // The tags are added in reverse so that "known tags: alpha, beta" below shows that the list is
  // sorted.
  add_record("beta");
  add_record("alpha");
  // A well-formed id that no message has, so the commands get past parsing and fail at the lookup,
  // where the test wants them to.
  const std::string missing = Uuid::new_v7().to_string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Several cases break two rules at once to fix which one is reported. The first names a tag that
  // does not exist, yet the complaint is about the options. The pane case with 70000 bytes is over
  // the size cap but gets the pane message. A body of 65537 bytes is one more than the cap allows.
  const std::vector<Case> cases{
      {{"send", "--to", "a", "--all", "hi"}, "--to, --all, and --to-engine are mutually exclusive"},
      {{"send", "--all", "--to-engine", "codex", "hi"}, "--to, --all, and --to-engine are mutually exclusive"},
      {{"send", "hi"}, "specify exactly one of --to TAG, --all, or --to-engine ENGINE"},
      // The pane rules come first, before the body or anything else.
      {{"send", "--pane", "--all", std::string(70000, 'x')},
       "--pane cannot be combined with --all or --to-engine: no pane broadcast"},
      {{"send", "--pane", "--to-engine", "codex", "hi"},
       "--pane cannot be combined with --all or --to-engine: no pane broadcast"},
      {{"send", "--pane", "hi"}, "--pane requires --to TAG"},
      {{"send", "--all", std::string(65537, 'x')},
       "message body exceeds the 65536-byte cap (got 65537 bytes); point at a file in the workspace instead of "
       "pasting large content"},
      {{"send", "--all", "--data", "{\"a\":", "hi"}, "--data must be valid JSON: "},
      {{"send", "--to", "gamma", "hi"},
       "no session tagged \"gamma\" has ever existed in this workspace (known tags: alpha, beta); pass --queue to "
       "park a message for a session that will be created later"},
      {{"send", "--all", "--from", "gamma", "hi"},
       "no session tagged \"gamma\" has ever existed in workspace " + workspace},
      {{"reply", missing, "hi"},
       "no such message " + missing + ": read mailbox message " + missing + ": open mailbox message "},
      {{"inbox"},
       "no session identity: VORSA_SESSION_ID is not set (you're not inside an vorsa session) and no --from TAG was "
       "given"},
      {{"ack"}, "specify at least one message id, or --all"},
      {{"ack", "--all", missing}, "cannot combine --all with explicit message ids"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"message"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vo(args);
    EXPECT_EQ(r.exit_code(), 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // rfind with position 0 finds the text only at the start, so this compares a prefix. Some of
    // the messages go on with details from the parser or the system that the test leaves open.
    EXPECT_EQ(r.err.rfind("vo: " + c.error, 0), 0u) << "expected: " << c.error << "\n  got: " << r.err;
  }
  // None of the refused commands may have left a message behind.
  EXPECT_TRUE(list_messages(paths, workspace)->empty());

  sandbox.set_env("VORSA_WORKSPACE", sandbox.path("new-workspace"));
  auto none = vo({"message", "send", "--to", "nobody", "hi"});
  EXPECT_NE(none.err.find("(no session has ever run in this workspace)"), std::string::npos) << none.err;
}

TEST_F(MessageCommandTest, SendInboxAckAndLog) {
  const SessionRecord alpha = add_record("alpha", 1, "claude");
  const SessionRecord beta = add_record("beta", 2, "codex");
  // The listing below shows just "hi there": the first line of the body, without its carriage
  // return.
  const std::string id_line = ok({"message", "send", "--to", "beta", "--from", "alpha", "hi there\r\nsecond line"});
  const MessageEnvelope sent = stored(id_line);
  // The tag was resolved when the message was sent, so the stored recipient holds beta's session
  // id beside the tag.
  EXPECT_EQ(sent.to, (Recipient{TagRecipient{"beta", beta.id}}));
  EXPECT_EQ(sent.from, (MessageFrom{alpha.id, "alpha", "claude", std::nullopt, false}));
  EXPECT_EQ(sent.kind, "note");
  EXPECT_EQ(sent.delivery, Delivery::inbox);

  const std::string line = sent.id.to_string() + "  [note] alpha -> to:beta  hi there\n";
  EXPECT_EQ(ok({"message", "inbox", "--from", "beta"}), line);
  // Listing a message does not mark it as read: the first inbox command showed it, and it is still
  // new here. Only ack changes that.
  EXPECT_EQ(ok({"message", "inbox", "--new", "--from", "beta"}), line);
  EXPECT_EQ(ok({"message", "inbox", "--from", "alpha"}), "no unread messages\n");
  EXPECT_EQ(ok({"--json", "message", "inbox", "--from", "beta"}),
            json::to_pretty(print_form(std::vector<MessageEnvelope>{sent})));

  // An empty body is allowed. The listing then ends in the two spaces that come before the text.
  const std::string broadcast = ok({"message", "send", "--all", "--kind", "handoff", "--from", "alpha", ""});
  const MessageEnvelope all = stored(broadcast);
  EXPECT_EQ(ok({"message", "log"}), line + all.id.to_string() + "  [handoff] alpha -> to:*  \n");
  EXPECT_EQ(ok({"message", "inbox", "--from", "alpha"}), "no unread messages\n");  // not to the sender itself

  const std::string ghost = Uuid::new_v7().to_string();
  // The unknown id is counted too: the number is that of the ids given, not of the messages found.
  EXPECT_EQ(ok({"message", "ack", "--from", "beta", sent.id.to_string(), ghost}), "acked 2 message(s)\n");
  EXPECT_EQ(ok({"message", "inbox", "--from", "beta"}), all.id.to_string() + "  [handoff] alpha -> to:*  \n");
  // Only the broadcast was still unread, so --all acknowledges that one id and the next call has
  // nothing left to do.
  EXPECT_EQ(ok({"--json", "message", "ack", "--all", "--from", "beta"}),
            "{\"acked\":[\"" + all.id.to_string() + "\"]}\n");
  EXPECT_EQ(ok({"message", "ack", "--all", "--from", "beta"}), "acked 0 message(s)\n");
  EXPECT_EQ(ok({"message", "inbox", "--from", "beta"}), "no unread messages\n");
  EXPECT_EQ(ok({"--json", "message", "inbox", "--from", "beta"}), "[]\n");

  // The session that calls, found through its environment.
  sandbox.set_env("VORSA_SESSION_ID", beta.id.to_string());
  EXPECT_EQ(ok({"message", "inbox"}), "no unread messages\n");
  const std::string engine = ok({"message", "send", "--to-engine", "claude", "for claudes"});
  EXPECT_EQ(stored(engine).from, (MessageFrom{beta.id, "beta", "codex", std::nullopt, false}));
  EXPECT_EQ(stored(engine).to, (Recipient{EngineRecipient{"claude"}}));
  // alpha's session runs on claude, so a message to that engine reaches it without naming its tag.
  EXPECT_EQ(ok({"message", "inbox", "--from", "alpha"}),
            stored(engine).id.to_string() + "  [note] beta -> to:engine:claude  for claudes\n");

  // The three are the direct message, the broadcast and the one to the engine. Having been read is
  // no reason for removal, as beta has acknowledged the first two.
  EXPECT_EQ(ok({"message", "gc"}), "removed 0 message(s), 3 remaining\n");
  EXPECT_EQ(ok({"--json", "message", "gc"}), "{\n  \"removed\": 0,\n  \"remaining\": 3,\n  \"removed_unread\": 0\n}\n");
  EXPECT_EQ(ok({"message", "log", "--workspace", sandbox.path("elsewhere")}), "no messages\n");
}

TEST_F(MessageCommandTest, SendAddressesTagsThatHaveExisted) {
  const SessionRecord old = add_record("worker", 1);  // exited, but its record is there
  const MessageEnvelope to_old = stored(ok({"message", "send", "--to", "worker", "hi"}));
  EXPECT_EQ(to_old.to, (Recipient{TagRecipient{"worker", old.id}}));
  // Neither --from nor a session id was given, so the sender has no session, tag or engine and is
  // marked as external by the last field.
  EXPECT_EQ(to_old.from, (MessageFrom{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}));

  const MessageEnvelope queued =
      stored(ok({"message", "send", "--to", "later", "--queue", "--data", "[1, {\"b\": 2.5, \"a\": null}]", "x"}));
  // There is no session to resolve the tag to, so the id stays empty and the message waits under
  // the tag alone.
  EXPECT_EQ(queued.to, (Recipient{TagRecipient{"later", std::nullopt}}));
  EXPECT_EQ(queued.data, nlohmann::json::parse("[1, {\"a\": null, \"b\": 2.5}]"));

  const std::string json = ok({"--json", "message", "send", "--to", "later", "--queue", "y"});
  // The ordered type keeps the keys as they were printed; the plain one would sort them and hide
  // whether schema_version really comes first.
  auto parsed = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(parsed.begin().key(), "schema_version");
  // stored() drops the last character of what it gets, so the bare id is given a newline first.
  EXPECT_EQ(json, json::to_pretty(print_form(stored(parsed["id"].get<std::string>() + "\n"))));

  // An empty VORSA_WORKSPACE is ignored: the current directory is used.
  sandbox.set_env("VORSA_WORKSPACE", "");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(workspace.c_str()), 0);
  auto from_cwd = vo({"message", "log"});
  // The directory is put back right after the run and before its output is judged, so that the
  // later tests do not start in the sandbox.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(from_cwd.out.find(to_old.id.to_string()), 0u) << from_cwd.out << from_cwd.err;
}

TEST_F(MessageCommandTest, ReplyThreadsToTheOriginalSender) {
  const SessionRecord alpha = add_record("alpha", 1, "claude");
  add_record("beta", 2, "codex");
  const MessageEnvelope question = stored(ok({"message", "send", "--to", "beta", "--from", "alpha", "q?"}));

  // Without --kind a reply gets the kind "reply"; the next command shows that a given kind takes
  // its place while the recipient is found in the same way.
  const MessageEnvelope answer = stored(ok({"message", "reply", "--from", "beta", question.id.to_string(), "a!"}));
  EXPECT_EQ(answer.kind, "reply");
  EXPECT_EQ(answer.reply_to, question.id);
  EXPECT_EQ(answer.to, (Recipient{TagRecipient{"alpha", alpha.id}}));
  const MessageEnvelope asked =
      stored(ok({"message", "reply", "--kind", "question", "--from", "beta", question.id.to_string(), "why?"}));
  EXPECT_EQ(asked.kind, "question");

  // A sender whose record is gone is answered at the session id it recorded.
  MessageEnvelope orphan = note("from a pruned session");
  const Uuid pruned = Uuid::new_v4();
  orphan.from = MessageFrom{pruned, "ghost", std::nullopt, std::nullopt, false};
  // The message is written straight into the mailbox, because a send refuses a sender tag that has
  // no record.
  ASSERT_TRUE(write_message(paths, orphan));
  const MessageEnvelope to_ghost = stored(ok({"message", "reply", orphan.id.to_string(), "still there?"}));
  EXPECT_EQ(to_ghost.to, (Recipient{TagRecipient{"ghost", pruned}}));

  const MessageEnvelope anonymous = stored(ok({"message", "send", "--to", "alpha", "anon"}));
  // The question to alpha had no sender, so there is no tag to answer to. The command must fail
  // and point to a plain send.
  auto r = vo({"message", "reply", anonymous.id.to_string(), "who?"});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err, "vo: original message " + anonymous.id.to_string() +
                       " was sent anonymously (no sender tag); reply with `vo message send --to <tag>` instead\n");
}

TEST_F(MessageCommandTest, ShowPrintsOneMessage) {
  add_record("alpha", 1, "claude");
  const MessageEnvelope plain = stored(ok({"message", "send", "--from", "alpha", "--all", "body\nmore"}));
  // The time is read back from the stored message, since the clock decides it. The reply_to line
  // and the data part are left out when the message has neither, as the second message shows by
  // having both.
  EXPECT_EQ(ok({"message", "show", plain.id.to_string()}),
            "id: " + plain.id.to_string() + "\nworkspace: " + workspace +
                "\ncreated_at: " + std::to_string(plain.created_at) +
                "\nfrom: alpha [claude]\nto: * (broadcast)\nkind: note\n" + "delivery: inbox\n---\nbody\nmore\n");

  // The data is given with "z" first and shown with "a" first: it is stored as a JSON value and
  // not as the text that was typed.
  const MessageEnvelope rich =
      stored(ok({"message", "reply", "--data", "{\"z\": 1, \"a\": [true]}", "--kind", "k", plain.id.to_string(), "r"}));
  EXPECT_EQ(ok({"message", "show", rich.id.to_string()}),
            "id: " + rich.id.to_string() + "\nworkspace: " + workspace +
                "\ncreated_at: " + std::to_string(rich.created_at) +
                "\nfrom: (external)\nto: alpha\nkind: k\nreply_to: " + plain.id.to_string() +
                "\ndelivery: inbox\n---\nr\n---\ndata: {\"a\":[true],\"z\":1}\n");
  EXPECT_EQ(ok({"--json", "message", "show", rich.id.to_string()}), json::to_pretty(print_form(rich)));

  const std::string missing = Uuid::new_v7().to_string();
  auto r = vo({"message", "show", missing});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err.rfind("vo: read mailbox message " + missing + ": open mailbox message ", 0), 0u) << r.err;
}

// Kinds, tags and bodies are the senders' text: the human output shows
// their control characters, JSON keeps them.
TEST_F(MessageCommandTest, HumanOutputShowsControlCharactersOfTheSendersText) {
  add_record("al\x1b[8mpha", 1, "claude");
  add_record("beta", 2, "codex");
  // The body mixes the cases: an escape and a bell to be made visible, a tab and a newline to be
  // kept, and U+009B, a control character above the ASCII range.
  const MessageEnvelope sent = stored(ok({"message", "send", "--to", "beta", "--from", "al\x1b[8mpha", "--kind",
                                          "k\x1b[?1049h", "hi\x1b]0;title\x07\tthere\nsecond\u009b"}));
  // Escape and bell become the Unicode pictures for them, U+241B and U+2407, so a terminal prints
  // them and does not act on them. The tab stays. U+009B has no such picture and turns into U+FFFD
  // in the output of show below.
  const std::string line =
      sent.id.to_string() + "  [k\u241b[?1049h] al\u241b[8mpha -> to:beta  hi\u241b]0;title\u2407\tthere\n";
  EXPECT_EQ(ok({"message", "log"}), line);
  EXPECT_EQ(ok({"message", "inbox", "--from", "beta"}), line);
  EXPECT_EQ(ok({"message", "show", sent.id.to_string()}),
            "id: " + sent.id.to_string() + "\nworkspace: " + workspace +
                "\ncreated_at: " + std::to_string(sent.created_at) +
                "\nfrom: al\u241b[8mpha [claude]\nto: beta\nkind: k\u241b[?1049h\ndelivery: inbox\n---\n"
                "hi\u241b]0;title\u2407\tthere\nsecond\ufffd\n");
  EXPECT_EQ(ok({"--json", "message", "show", sent.id.to_string()}), json::to_pretty(print_form(sent)));
  EXPECT_EQ(sent.body, "hi\x1b]0;title\x07\tthere\nsecond\u009b");
}

// The quota still keeps the newest messages, but a send that removes
// unread ones warns, and `gc` counts what it removed unread.
TEST_F(MessageCommandTest, ASendThatEvictsUnreadMessagesSaysSoAndGcCountsThem) {
  const SessionRecord beta = add_record("beta", 1, "codex");
  const MessagePaths mailbox = *ensure_workspace(paths, workspace);
  auto put_for_beta = [&](uint64_t ms, std::optional<uint64_t> created_at = std::nullopt) {
    MessageEnvelope e = note("old", created_at);
    // The id is built from a chosen time, so the order of age is fixed: a smaller value of ms is
    // an older message. The creation time is separate, and it is what the test sets to make a
    // message expire.
    e.id = Uuid::v7_at(ms);
    e.to = TagRecipient{"beta", beta.id};
    put(mailbox, e);
    return e.id;
  };
  std::vector<Uuid> old;
  // This fills the mailbox to its quota of 1000 messages, so each send that follows has to remove
  // the oldest one. They are put there directly, as a thousand runs of the program would be slow.
  for (uint64_t k = 0; k < 1000; ++k) old.push_back(put_for_beta(5000 + k));

  auto sent = vo({"message", "send", "--to", "beta", "hi"});
  EXPECT_EQ(sent.exit_code(), 0) << sent.err;
  // The send took away old[0], which beta had not read.
  EXPECT_EQ(sent.err,
            "vorsa: the mailbox quota removed 1 unread message(s) to make room for this one: 1 for \"beta\"\n");
  // A read message goes without a word.
  ok({"message", "ack", "--from", "beta", old[1].to_string()});
  // Now old[1] is the oldest and has been acknowledged. ok() demands an empty standard error, so
  // it also proves that no warning was printed.
  ok({"message", "send", "--to", "beta", "again"});

  // Creation times are in seconds. 604800 is seven days, and the further minute puts the messages
  // clearly past that age.
  const uint64_t week_ago = now_ms() / 1000 - 604800 - 60;
  ok({"message", "ack", "--from", "beta", put_for_beta(1000, week_ago).to_string()});
  put_for_beta(1001, week_ago);
  // Two messages had expired, one acknowledged and one not. What remains is 998 of the old ones
  // and the two that were sent, 1000 in all.
  EXPECT_EQ(ok({"message", "gc"}), "removed 2 message(s), 1000 remaining; 1 of the removed were unread\n");
  put_for_beta(1002, week_ago);
  EXPECT_EQ(ok({"--json", "message", "gc"}),
            "{\n  \"removed\": 1,\n  \"remaining\": 1000,\n  \"removed_unread\": 1\n}\n");
}

// Runs the commands all at once; each must succeed. Their output is not
// looked at: what they left in the mailbox is.
void run_in_parallel(const std::vector<std::vector<std::string>>& commands) {
  std::vector<test::Child> children;
  for (const auto& args : commands) {
    // The shell discards the output and is replaced by the program through exec, so the status
    // waited for below is the program's own. Standard error stays open to show what went wrong.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null", VO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    children.push_back(test::Child::spawn(argv));
  }
  // The waiting starts after the last command was launched; waiting inside the first loop would
  // run them one after another.
  for (auto& child : children) {
    auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

// Twenty clients append to one mailbox at once, then twenty acknowledge
// for one reader at once: the mailbox and cursor locks lose nothing.
TEST_F(MessageCommandTest, ParallelSendsAndAcknowledgementsLoseNothing) {
  const SessionRecord peer = add_record("peer");
  std::vector<std::vector<std::string>> sends;
  for (int k = 0; k < 20; ++k) sends.push_back({"message", "send", "--to", "peer", "message " + std::to_string(k)});
  run_in_parallel(sends);
  auto listed = list_messages(paths, workspace);
  ASSERT_TRUE(listed) << listed.error().to_string();
  // The sets drop duplicates, so 20 ids and 20 bodies beside a list of 20 show that no message was
  // lost, stored twice or written over by another.
  std::set<Uuid> ids;
  std::set<std::string> bodies;
  for (const auto& m : *listed) {
    ids.insert(m.id);
    bodies.insert(m.body);
  }
  EXPECT_EQ(listed->size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(bodies.size(), 20u);

  std::vector<std::vector<std::string>> acks;
  for (const Uuid& id : ids) acks.push_back({"message", "ack", "--from", "peer", id.to_string()});
  run_in_parallel(acks);
  auto cursor = read_cursor(paths, workspace, peer.id);
  ASSERT_TRUE(cursor) << cursor.error().to_string();
  // Each command adds its one id to the cursor that the others are changing too. If two of them
  // read the same old cursor and both wrote it back, one id would be missing from this set.
  EXPECT_EQ(cursor->exceptions, ids);
  EXPECT_EQ(ok({"message", "inbox", "--from", "peer"}), "no unread messages\n");
}

}  // namespace
}  // namespace vorsa
