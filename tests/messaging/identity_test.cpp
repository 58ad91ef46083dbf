/*
 * Checks how a caller becomes a message sender or a message consumer, and which tags a workspace
 * knows. The tests plant session records with add_record or set VORSA_SESSION_ID and VORSA_TAG in
 * the sandbox, then put the same question to resolve_sender and resolve_consumer. A given tag is
 * looked up among the records of the given workspace; without one, the session id from the
 * environment decides. Where no identity can be found the two part ways: the sender becomes
 * external, the consumer gets an error.
 */
#include "messaging/identity.hpp"

#include <gtest/gtest.h>

#include "support/mailbox_fixture.hpp"

namespace vorsa {
namespace {

using test::MailboxTest;

TEST_F(MailboxTest, FromTagTakesTheNewestRecordOfTheWorkspace) {
  add_record("alpha", 10, "claude");
  const SessionRecord newer = add_record("alpha", 20, "codex");
  // With 30 this is the newest "alpha" overall, but it belongs to /other, so the lookup must
  // settle on the record with 20.
  add_record("alpha", 30, "grok", std::string("/other"));

  auto sender = resolve_sender(paths, workspace, std::string("alpha"));
  ASSERT_TRUE(sender) << sender.error().to_string();
  EXPECT_EQ(*sender, (MessageFrom{newer.id, "alpha", "codex", std::nullopt, false}));
  auto consumer = resolve_consumer(paths, workspace, std::string("alpha"));
  ASSERT_TRUE(consumer);
  EXPECT_EQ(*consumer, (MessageConsumer{"alpha", newer.id, "codex"}));

  const std::string missing = "no session tagged \"beta\" has ever existed in workspace " + workspace;
  for (const auto& r : {resolve_sender(paths, workspace, std::string("beta")).error().to_string(),
                        resolve_consumer(paths, workspace, std::string("beta")).error().to_string()}) {
    EXPECT_EQ(r, missing);
  }
  // Only a record of this workspace counts.
  auto other = resolve_sender(paths, "/other2", std::string("alpha"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "no session tagged \"alpha\" has ever existed in workspace /other2");
}

TEST_F(MailboxTest, TheCallingSessionIsFoundInAnyWorkspace) {
  SessionRecord mine = add_record("mine", 5, "codex", std::string("/workspace/a"));
  // The id is padded with spaces and a newline, so it has to be trimmed before it is parsed.
  // VORSA_TAG is set as well to show that the tag in the record wins over it.
  sandbox.set_env("VORSA_SESSION_ID", "  " + mine.id.to_string() + "\n");
  sandbox.set_env("VORSA_TAG", "ignored");
  EXPECT_EQ(*resolve_sender(paths, workspace, std::nullopt),
            (MessageFrom{mine.id, "mine", "codex", std::nullopt, false}));
  EXPECT_EQ(*resolve_consumer(paths, workspace, std::nullopt), (MessageConsumer{"mine", mine.id, "codex"}));
}

TEST_F(MailboxTest, ASessionWithoutRecordUsesVorsaTag) {
  const Uuid pruned = Uuid::new_v4();
  sandbox.set_env("VORSA_SESSION_ID", pruned.to_string());
  sandbox.set_env("VORSA_TAG", "helper");
  EXPECT_EQ(*resolve_sender(paths, workspace, std::nullopt),
            (MessageFrom{pruned, "helper", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(*resolve_consumer(paths, workspace, std::nullopt), (MessageConsumer{"helper", pruned, ""}));

  // A tag that is not UTF-8 counts as unset. The sender then has no tag at all, while the
  // consumer, whose tag is a plain string, gets an empty one.
  for (const std::optional<std::string>& tag : {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    sandbox.set_env("VORSA_TAG", tag);
    EXPECT_EQ(*resolve_sender(paths, workspace, std::nullopt),
              (MessageFrom{pruned, std::nullopt, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(*resolve_consumer(paths, workspace, std::nullopt), (MessageConsumer{"", pruned, ""}));
  }
  // Set but empty is not the same as unset: the sender keeps an empty tag here.
  sandbox.set_env("VORSA_TAG", "");
  EXPECT_EQ(resolve_sender(paths, workspace, std::nullopt)->tag, std::optional<std::string>(""));
}

TEST_F(MailboxTest, OutsideEverySessionTheSenderIsExternal) {
  // An unset, an empty and a malformed id lead to the same result; a malformed id is not reported
  // as such.
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("not-a-uuid")}) {
    sandbox.set_env("VORSA_SESSION_ID", id);
    auto sender = resolve_sender(paths, workspace, std::nullopt);
    ASSERT_TRUE(sender);
    MessageEnvelope e;
    e.from = *sender;
    EXPECT_NE(envelope_file_form(e)->find("\"from\": {\n    \"external\": true\n  },"), std::string::npos);
    auto consumer = resolve_consumer(paths, workspace, std::nullopt);
    ASSERT_FALSE(consumer);
    EXPECT_EQ(consumer.error().to_string(),
              "no session identity: VORSA_SESSION_ID is not set (you're not inside an vorsa session) and no --from "
              "TAG was given");
  }
}

TEST_F(MailboxTest, KnownTagsAreSortedOnceAndNeverFail) {
  EXPECT_TRUE(known_tags(paths, workspace).empty());
  add_record("b");
  add_record("a");
  add_record("b");
  add_record("c", 1, "claude", std::string("/other"));
  // The trailing slash still names the same workspace, the two records tagged "b" give one entry,
  // and "c" is left out because it belongs to /other.
  EXPECT_EQ(known_tags(paths, workspace + "/"), (std::vector<std::string>{"a", "b"}));
  // The records of "a" and "b" are still there, yet the stray file turns the answer into an empty
  // list: trouble while reading the sessions shows up as no tags, not as an error.
  test::write_file(paths.state_dir + "/sessions/stray", "");
  EXPECT_TRUE(known_tags(paths, workspace).empty());
}

}  // namespace
}  // namespace vorsa
