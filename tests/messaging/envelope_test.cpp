/*
 * Fixes the two JSON layouts of a message envelope and the rules for reading one back. The file
 * form sorts its keys, while the print form keeps declaration order; both are compared as whole
 * texts, so a change in spacing or order shows up. Two sample envelopes, one with its optional
 * parts filled and one nearly bare, feed the writers. The reading tests build raw JSON instead, to
 * reach inputs the writers do not produce.
 */
#include "messaging/envelope.hpp"

#include <gtest/gtest.h>

namespace vorsa {
namespace {

// These are parsed during static initialisation, before the tests run, so each literal must be a
// valid UUID.
const Uuid kId = *Uuid::parse("018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b");
const Uuid kSender = *Uuid::parse("9b2e6c1a-4d3f-4e5a-8b7c-6d5e4f3a2b1c");
const Uuid kAnswered = *Uuid::parse("018f2a6a-0000-7000-8000-000000000001");
const Uuid kTarget = *Uuid::parse("11111111-2222-4333-8444-555555555555");

MessageEnvelope full_envelope() {
  MessageEnvelope e;
  e.id = kId;
  e.workspace = "/home/alice/proj";
  e.created_at = 1700000000;
  e.from = MessageFrom{kSender, "alpha", "claude", "work", false};
  e.to = TagRecipient{"beta", kTarget};
  e.kind = "handoff";
  e.reply_to = kAnswered;
  e.body = "hi \"there\"\n\t\x01 \xc3\xbc";
  // z is given before a on purpose for the comparison: nlohmann::json keeps object keys sorted, so
  // a comes first in both the file form and the print form.
  e.data = nlohmann::json::parse(R"({"z": true, "a": [1, 2.5, null, -3]})");
  e.delivery = Delivery::pane;
  return e;
}

// Leaves the remaining members at their defaults, which the expected text shows: created_at 0, an
// empty body, kind note and delivery inbox. reply_to and data stay unset and are left out of the
// JSON rather than written as null.
MessageEnvelope minimal_envelope() {
  MessageEnvelope e;
  e.id = kId;
  e.workspace = "/w";
  e.from.external = true;
  e.to = BroadcastRecipient{};
  return e;
}

TEST(MessageFileForm, IsSortedPrettyJsonWithOneNewline) {
  // The sender's external flag is false here and does not appear; it is written when true, as in
  // the minimal text below. Keys are sorted inside nested objects too, which puts session_id
  // before tag in "to".
  const std::string full = R"({
  "body": "hi \"there\"\n\t\u0001 ü",
  "created_at": 1700000000,
  "data": {
    "a": [
      1,
      2.5,
      null,
      -3
    ],
    "z": true
  },
  "delivery": "pane",
  "from": {
    "engine": "claude",
    "profile": "work",
    "session_id": "9b2e6c1a-4d3f-4e5a-8b7c-6d5e4f3a2b1c",
    "tag": "alpha"
  },
  "id": "018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b",
  "kind": "handoff",
  "reply_to": "018f2a6a-0000-7000-8000-000000000001",
  "schema_version": 1,
  "to": {
    "session_id": "11111111-2222-4333-8444-555555555555",
    "tag": "beta"
  },
  "workspace": "/home/alice/proj"
}
)";
  const std::string minimal = R"({
  "body": "",
  "created_at": 0,
  "delivery": "inbox",
  "from": {
    "external": true
  },
  "id": "018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b",
  "kind": "note",
  "schema_version": 1,
  "to": {
    "broadcast": true
  },
  "workspace": "/w"
}
)";
  EXPECT_EQ(*envelope_file_form(full_envelope()), full);
  EXPECT_EQ(*envelope_file_form(minimal_envelope()), minimal);

  // A sender with nothing set still gives an empty object. The member cannot be left out, because
  // parsing requires "from".
  MessageEnvelope anonymous = minimal_envelope();
  anonymous.from = MessageFrom{};
  anonymous.to = EngineRecipient{"codex"};
  auto text = *envelope_file_form(anonymous);
  EXPECT_NE(text.find("  \"from\": {},\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"to\": {\n    \"engine\": \"codex\"\n  },\n"), std::string::npos) << text;

  // Both forms read back to the same envelope.
  EXPECT_EQ(*parse_envelope(full), full_envelope());
  EXPECT_EQ(*parse_envelope(minimal), minimal_envelope());
}

TEST(MessageFileForm, RefusesAWorkspaceThatIsNotUtf8) {
  MessageEnvelope e = minimal_envelope();
  // The byte 0xff cannot occur in UTF-8. A path may hold it, but JSON text cannot carry it, so
  // writing fails instead of altering the path.
  e.workspace = "/w/\xff";
  auto r = envelope_file_form(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(MessagePrintForm, KeepsDeclarationOrder) {
  // The same envelope as in the file form test, yet "to" now has tag before session_id and
  // schema_version leads.
  const std::string expected = R"({
  "schema_version": 1,
  "id": "018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b",
  "workspace": "/home/alice/proj",
  "created_at": 1700000000,
  "from": {
    "session_id": "9b2e6c1a-4d3f-4e5a-8b7c-6d5e4f3a2b1c",
    "tag": "alpha",
    "engine": "claude",
    "profile": "work"
  },
  "to": {
    "tag": "beta",
    "session_id": "11111111-2222-4333-8444-555555555555"
  },
  "kind": "handoff",
  "reply_to": "018f2a6a-0000-7000-8000-000000000001",
  "body": "hi \"there\"\n\t\u0001 ü",
  "data": {
    "a": [
      1,
      2.5,
      null,
      -3
    ],
    "z": true
  },
  "delivery": "pane"
}
)";
  EXPECT_EQ(json::to_pretty(print_form(full_envelope())), expected);
  EXPECT_EQ(json::to_pretty(print_form(std::vector<MessageEnvelope>{})), "[]\n");
  EXPECT_EQ(json::to_pretty(print_form(GcReport{3, 1000, 2})),
            "{\n  \"removed\": 3,\n  \"remaining\": 1000,\n  \"removed_unread\": 2\n}\n");
  // Checks the start and the end of the list rather than its full text. The last seven characters
  // are the close of the second element, indented by two, then the bracket and the final newline.
  auto list = json::to_pretty(print_form(std::vector<MessageEnvelope>{minimal_envelope(), minimal_envelope()}));
  EXPECT_EQ(list.rfind("[\n  {\n    \"schema_version\": 1,", 0), 0u) << list;
  EXPECT_EQ(list.substr(list.size() - 7), "\n  }\n]\n");
}

// A stored message with the given "to", "from" and extra members.
std::string file_with(const std::string& members) {
  // The fixed part already supplies schema_version, id, workspace, created_at and body. `members`
  // must therefore start with a comma, and naming one of those again makes a duplicate key.
  return R"({"schema_version": 1, "id": "018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b", "workspace": "/w",
             "created_at": 5, "body": "b")" +
         members + "}";
}

TEST(MessageReading, AppliesDefaultsAndAddresseeRules) {
  struct Case {
    std::string members;
    Recipient to;
    MessageFrom from;
  };
  const MessageFrom nobody{};
  // "to" takes the form whose members are valid, and a valid tag wins over broadcast. A tag that
  // is a number, or one with a malformed session_id, rules out the tag form as a whole, and
  // another form may still match: {"tag": 5, "engine": "codex"} becomes an engine recipient. Null
  // optional members count as absent, and unknown ones such as x are ignored.
  const std::vector<Case> cases{
      {R"(, "from": {}, "to": {"tag": "default", "broadcast": true})", TagRecipient{"default", std::nullopt}, nobody},
      {R"(, "from": {"external": false}, "to": {"tag": 5, "engine": "codex"})", EngineRecipient{"codex"}, nobody},
      {R"(, "from": {"tag": null}, "to": {"broadcast": false})", BroadcastRecipient{false}, nobody},
      {R"(, "from": {"external": true}, "to": {"tag": "t", "session_id": null, "x": [1]})",
       TagRecipient{"t", std::nullopt}, MessageFrom{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true}},
      {R"(, "from": {}, "to": {"tag": "t", "session_id": "11111111-2222-4333-8444-555555555555"})",
       TagRecipient{"t", kTarget}, nobody},
      {R"(, "from": {}, "to": {"tag": "t", "session_id": "nope", "broadcast": true})", BroadcastRecipient{true},
       nobody},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(file_with(c.members));
    ASSERT_TRUE(e) << c.members << ": " << e.error().to_string();
    EXPECT_EQ(e->to, c.to) << c.members;
    EXPECT_EQ(e->from, c.from) << c.members;
    EXPECT_EQ(e->kind, "note");
    EXPECT_EQ(e->delivery, Delivery::inbox);
  }

  // Absent kind and delivery are written on the next write; null reply_to
  // and data disappear; unknown members are dropped.
  auto e = parse_envelope(
      file_with(R"(, "from": {}, "to": {"tag": "default", "broadcast": true}, "reply_to": null, "data": null,
                 "extra": {"k": 1})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->reply_to);
  EXPECT_FALSE(e->data);
  // Writing the parsed envelope again shows what survived. The broadcast flag is lost because the
  // tag form was chosen, and that form has no place for it.
  const std::string again = *envelope_file_form(*e);
  EXPECT_NE(again.find("\"kind\": \"note\""), std::string::npos);
  EXPECT_NE(again.find("\"delivery\": \"inbox\""), std::string::npos);
  EXPECT_NE(again.find("  \"to\": {\n    \"tag\": \"default\"\n  },"), std::string::npos) << again;
  // The search covers the whole text, so the other values in the sample must not contain these
  // words.
  for (const char* gone : {"reply_to", "data", "extra", "broadcast"}) {
    EXPECT_EQ(again.find(gone), std::string::npos) << gone;
  }

  // Any schema parses here; the loader refuses all but 1.
  auto v2 = parse_envelope(R"({"schema_version": 2, "id": "018f2a6b-1c2d-7e3f-8a9b-0c1d2e3f4a5b",
      "workspace": "/w", "created_at": 5, "body": "b", "from": {}, "to": {"engine": ""}})");
  // An empty engine name is accepted here as well.
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->schema_version, 2u);
}

TEST(MessageReading, ReportsTheFirstFault) {
  struct Case {
    std::string text;
    std::string error_has;
  };
  // The order of checks decides which fault is named. A second created_at of -1 is reported as a
  // duplicate, not as a bad number, and 4294967296, one above the u32 maximum, is reported before
  // the missing members. With several members missing, the first in declaration order is named: id
  // comes before created_at. Faults inside "to", even a repeated tag, give the general message
  // that no variant matched.
  const std::vector<Case> cases{
      {file_with(R"(, "from": {}, "to": {})"), "data did not match any variant of untagged enum Recipient"},
      {file_with(R"(, "from": {}, "to": "beta")"), "data did not match any variant of untagged enum Recipient"},
      {file_with(R"(, "from": {}, "to": {"tag": "t", "session_id": "nope"})"),
       "data did not match any variant of untagged enum Recipient"},
      {file_with(R"(, "from": {}, "to": {"tag": "a", "tag": "b"})"),
       "data did not match any variant of untagged enum Recipient"},
      {file_with(R"(, "from": {}, "to": {"engine": "e"}, "body": "again")"), "duplicate field `body`"},
      {file_with(R"(, "from": {}, "to": {"engine": "e"}, "delivery": "email")"),
       "unknown variant `email`, expected `inbox` or `pane`"},
      {file_with(R"(, "from": "alpha", "to": {"engine": "e"})"), "expected struct MessageFrom"},
      {file_with(R"(, "from": {"external": null}, "to": {"engine": "e"})"), "invalid type: null, expected a boolean"},
      {file_with(R"(, "to": {"engine": "e"})"), "missing field `from`"},
      {R"({"body": "b"})", "missing field `schema_version`"},
      {R"({"schema_version": 1, "body": "b", "workspace": "/w"})", "missing field `id`"},
      {file_with(R"(, "from": {}, "to": {"engine": "e"}, "created_at": -1)"), "duplicate field `created_at`"},
      {R"({"schema_version": 4294967296})", "expected u32"},
      {"5", "invalid type: integer `5`, expected struct MessageEnvelope"},
      {"{", "EOF"},
  };
  for (const auto& c : cases) {
    auto e = parse_envelope(c.text);
    ASSERT_FALSE(e) << c.text;
    // A substring is enough, so the error may have other text before or after it.
    EXPECT_NE(e.error().to_string().find(c.error_has), std::string::npos)
        << c.text << "\n  got: " << e.error().to_string();
  }
}

}  // namespace
}  // namespace vorsa
