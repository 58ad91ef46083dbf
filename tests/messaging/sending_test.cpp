// Sending a message through the library: what is typed into a session's
// terminal (through a stand-in for its worker), what is stored, and what a
// send says on its way without failing.
#include "messaging/sending.hpp"
#include "messaging/mailbox.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "messaging/cursor.hpp"
#include "support/fake_worker.hpp"
#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::FakeWorker;
using test::MailboxTest;

class SendMessage : public MailboxTest {
 protected:
  // A running session of the workspace tagged "peer", whose worker is this
  // process (alive) and answers through `worker`.
  SessionRecord live_peer() {
    SessionRecord r =
        test::placed_record(paths, workspace, "peer", Phase::running, 1, static_cast<uint32_t>(::getpid()));
    test::write_placed_record(paths, r);
    return r;
  }

  Result<MessageEnvelope> send(MessageEnvelope e, PaneDelivery delivery) {
    return send_message(
        paths, std::move(e), delivery, [this](const std::string& text) { notices.push_back(text); },
        [this](const std::string& text) { warnings.push_back(text); });
  }

  std::vector<std::string> notices;
  std::vector<std::string> warnings;
};

MessageFrom from_tag(std::string tag) {
  MessageFrom from;
  from.tag = std::move(tag);
  return from;
}

FakeWorker::Answer typed(const FakeWorker::Exchange& e) {
  return FakeWorker::Answer::success({{"bytes", std::get<op::Send>(e.request.op).bytes}});
}

TEST_F(SendMessage, ATypedMessageIsReadAndOneThatCannotBeRecordedStillArrived) {
  const SessionRecord peer = live_peer();
  FakeWorker worker(peer.socket_path, typed);
  MessageEnvelope e = new_message(workspace, from_tag("me"), TagRecipient{"peer", peer.id}, "note", "hi", std::nullopt);

  auto sent = send(e, {.pane = true});
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->delivery, Delivery::pane);
  EXPECT_EQ(*read_message(paths, workspace, e.id), *sent);
  EXPECT_TRUE(read_cursor(paths, workspace, peer.id)->is_acked(e.id));

  // The same id again: typed, but the mailbox refuses a second file of it.
  auto again = send(e, {.pane = true, .raw = true});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->delivery, Delivery::pane);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("pane delivery succeeded, but recording it in the mailbox failed: ", 0), 0u) << notices[0];
  EXPECT_TRUE(warnings.empty());  // nothing was removed to make room

  const auto exchanges = worker.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].data, "[vorsa message from me] hi\r");
  EXPECT_EQ(exchanges[1].data, "hi");
}

TEST_F(SendMessage, AFailedPaneDeliveryFallsBackToTheInboxOnlyWhenAsked) {
  struct Case {
    Recipient to;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {BroadcastRecipient{true}, "--pane requires a single --to TAG target: no pane broadcast"},
      {TagRecipient{"nobody", std::nullopt}, "no session tagged \"nobody\" in this workspace"},
  };
  for (const Case& c : cases) {
    notices.clear();
    const MessageEnvelope e = new_message(workspace, MessageFrom(), c.to, "note", "hi", std::nullopt);
    auto refused = send(e, {.pane = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.refusal);
    EXPECT_FALSE(read_message(paths, workspace, e.id));

    auto kept = send(e, {.pane = true, .or_inbox = true});
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(kept->delivery, Delivery::inbox);
    EXPECT_EQ(*read_message(paths, workspace, e.id), *kept);
    EXPECT_EQ(notices, std::vector<std::string>{"pane delivery failed (" + c.refusal + "); falling back to inbox"});
  }
}

}  // namespace
}  // namespace vorsa
