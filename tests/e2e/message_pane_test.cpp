// `vo message send --pane` against a live worker: the message is typed into
// the session's terminal, and the inbox is the fallback once it is gone.
#include <gtest/gtest.h>

#include "e2e/worker_session.hpp"
#include "messaging/cursor.hpp"
#include "messaging/mailbox.hpp"

namespace vorsa {
namespace {

using test::vo;

// Sends messages through the command line to a session whose program copies its terminal input to
// a file, then checks each one from several sides: the screen, that file, the stored envelope, the
// read cursor and the command's own output. The steps build on each other: the framed and raw
// sends need the live worker, and the refusal and the inbox fallback need it gone.
std::string read_or_empty(const std::string& path) {
  auto text = read_text_file(path);
  return text ? *text : "";
}

// A successful send prints the message id and a newline, so the last character is cut before
// parsing. Empty output wraps size() - 1 to the largest size_t, and substr then returns an empty
// string. Failures are recorded but still return a default envelope, so the caller carries on.
MessageEnvelope stored(const Paths& paths, const std::string& workspace, const test::RunResult& r) {
  auto id = Uuid::parse(r.out.substr(0, r.out.size() - 1));
  EXPECT_TRUE(id) << r.out << r.err;
  auto e = read_message(paths, workspace, id ? *id : Uuid());
  EXPECT_TRUE(e) << e.error().to_string();
  return e ? *e : MessageEnvelope{};
}

TEST(MessagePane, TypesIntoALiveSessionAndFallsBackToTheInbox) {
  test::Sandbox sandbox;
  const std::string typed = sandbox.path("typed");
  // The session echoes exactly what reaches its terminal, and keeps a copy.
  test::WorkerSession::Options options;
  // Raw mode keeps the frame's final carriage return from becoming a newline, and with echo off
  // only tee's output shows the text. READY goes to the terminal and not through tee, so the file
  // holds input alone.
  options.command = {"/bin/sh", "-c", "stty raw -echo && printf READY && exec tee " + typed};
  test::WorkerSession session(sandbox, options);
  ASSERT_TRUE(session.wait_running()) << session.log();
  // READY is printed only after stty succeeds; bytes sent sooner could meet the terminal's default
  // line handling.
  ASSERT_TRUE(test::wait_until([&] { return session.capture().find("READY") != std::string::npos; }));
  const std::string workspace = sandbox.home();  // the session's workspace, tag "default"
  sandbox.set_env("VORSA_WORKSPACE", workspace);

  auto framed = vo({"message", "send", "--to", "default", "--pane", "hello pane"});
  ASSERT_EQ(framed.exit_code(), 0) << framed.err;
  EXPECT_EQ(framed.err, "");
  const std::string frame = "[vorsa message from external] hello pane\r";
  std::string shown;
  EXPECT_TRUE(test::wait_until([&] {
    shown = vo({"capture", session.id.to_string()}).out;
    return shown.find(frame) != std::string::npos;
  })) << shown;
  const MessageEnvelope delivered = stored(session.paths, workspace, framed);
  EXPECT_EQ(delivered.delivery, Delivery::pane);
  EXPECT_EQ(delivered.to, (Recipient{TagRecipient{"default", session.id}}));
  // Typed into its terminal, the message is already read.
  EXPECT_TRUE(read_cursor(session.paths, workspace, session.id)->is_acked(delivered.id));
  EXPECT_EQ(vo({"message", "inbox", "--from", "default"}).out, "no unread messages\n");
  const std::string line = vo({"message", "log"}).out;
  EXPECT_NE(line.find("  [note] external -> to:default [pane]  hello pane\n"), std::string::npos) << line;

  auto raw = vo({"message", "send", "--to", "default", "--pane", "--raw", "RAW-BYTES"});
  ASSERT_EQ(raw.exit_code(), 0) << raw.err;
  // Exact equality shows that --raw adds neither prefix nor carriage return: the file reads the
  // frame, then RAW-BYTES directly after its \r.
  EXPECT_TRUE(test::wait_until([&] { return read_or_empty(typed) == frame + "RAW-BYTES"; })) << read_or_empty(typed);

  // The session is gone: without --or-inbox nothing is stored.
  ::kill(session.pid(), SIGKILL);
  // The signal returns before the worker is gone, and a send made too early could still find it
  // running.
  ASSERT_TRUE(session.wait_exit());
  // Counted first because the log already holds earlier messages.
  const size_t before = list_messages(session.paths, workspace)->size();
  auto refused = vo({"message", "send", "--to", "default", "--pane", "late"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "vo: session \"default\" is not running; pane delivery requires a live target\n");
  EXPECT_EQ(list_messages(session.paths, workspace)->size(), before);

  auto fallback = vo({"message", "send", "--to", "default", "--pane", "--or-inbox", "late"});
  EXPECT_EQ(fallback.exit_code(), 0);
  EXPECT_EQ(fallback.err,
            "vo: pane delivery failed (session \"default\" is not running; pane delivery requires a live target); "
            "falling back to inbox\n");
  const MessageEnvelope kept = stored(session.paths, workspace, fallback);
  EXPECT_EQ(kept.delivery, Delivery::inbox);
  // Only the fallback message is unread; the pane deliveries stay out of this list.
  EXPECT_EQ(vo({"message", "inbox", "--from", "default"}).out,
            kept.id.to_string() + "  [note] external -> to:default  late\n");
}

}  // namespace
}  // namespace vorsa
