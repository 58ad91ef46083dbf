// Which user records of an agent's log are prompts someone entered: the
// ones a log is judged on. Every other user-role text the agent writes
// itself, and it is evidence for no session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_events/engine_readers.hpp"
#include "agent_events/transcript_ownership.hpp"
#include "lib/base/json.hpp"

namespace vorsa {
namespace {

// Logs as the agents write them today, record for record: of all their
// user-role records, two hold what was typed.
TEST(LogPrompts, AreOnlyWhatWasTypedInTheAgentsOwnLogs) {
  // Only these two engines have a log fixture here; grok is covered by the hand-written records of
  // the next test. The path starts at the source directory, so the result does not depend on where
  // the test is run from.
  for (const char* engine : {"claude", "codex"}) {
    const std::string path = cat(VORSA_SOURCE_DIR, "/tests/data/agent-logs/", engine, ".jsonl");
    const JudgedLog log = judged_log(path, 0, engine);
    // The whole list is compared, so order and count matter: an agent-written text that slips in
    // fails this as surely as a lost prompt. The engine's name is added to tell the two rounds
    // apart.
    EXPECT_EQ(log.turns, (std::vector<std::string>{"implement the parser module", "now the lexer too"})) << engine;
  }
}

// Each case gives one record to one engine's reader. Near misses stand in pairs: "<br> breaks" is
// kept because its tag is never closed, while text opening with a closed wrapper such as <new-note
// kind="x"> is dropped, though that tag is on no list. Likewise "[WIP] fix it [now]" is kept and
// the bracketed interruption notice is not.
TEST(LogPrompts, TellPromptsFromTheAgentsOwnTexts) {
  using Prompts = std::vector<std::string>;
  // An empty `prompts` means that the record is evidence for nothing; several entries are expected
  // in block order. Tagged text is judged block by block: in the codex case with context beside a
  // prompt, the <user_instructions> block goes and "fix it" stays. An image is different, since it
  // rules out the whole record, so "what is it" is not reported for claude or for codex.
  struct Case {
    const char* name;
    const char* engine;
    // One JSON record as it would stand on a log line. For codex the same typed text can appear
    // twice, as a response_item and as an event_msg; only the first yields a prompt, or one entry
    // would be counted as two turns.
    const char* record;
    Prompts prompts;
  } cases[] = {
      {"claude: a typed text", "claude", R"({"type":"user","message":{"content":"fix it"}})", {"fix it"}},
      {"claude: text blocks, each one",
       "claude",
       R"({"type":"user","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})",
       {"one", "two"}},
      {"claude: a wrapped record",
       "claude",
       R"({"type":"x","event":{"type":"user","message":{"content":"fix it"}}})",
       {"fix it"}},
      {"claude: a prompt that names tags",
       "claude",
       R"({"type":"user","message":{"content":"use <b>bold</b> in the <div> here"}})",
       {"use <b>bold</b> in the <div> here"}},
      {"claude: a tag that is never closed",
       "claude",
       R"({"type":"user","message":{"content":"<br> breaks"}})",
       {"<br> breaks"}},
      {"claude: brackets typed",
       "claude",
       R"({"type":"user","message":{"content":"[WIP] fix it [now]"}})",
       {"[WIP] fix it [now]"}},
      {"claude: its notes", "claude", R"({"type":"user","isMeta":true,"message":{"content":"Caveat"}})", {}},
      {"claude: a compaction's summary",
       "claude",
       R"({"type":"user","isCompactSummary":true,"message":{"content":"This session is being continued"}})",
       {}},
      {"claude: a subagent's prompt",
       "claude",
       R"({"type":"user","isSidechain":true,"message":{"content":"search the tree"}})",
       {}},
      {"claude: an interruption",
       "claude",
       R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
       {}},
      {"claude: a slash command",
       "claude",
       R"({"type":"user","message":{"content":"<command-name>/clear</command-name>\n  <command-message>clear</command-message>\n  <command-args></command-args>"}})",
       {}},
      {"claude: bash mode's output",
       "claude",
       R"({"type":"user","message":{"content":"<bash-stdout>a</bash-stdout><bash-stderr></bash-stderr>"}})",
       {}},
      {"claude: a reminder with text after it",
       "claude",
       R"({"type":"user","message":{"content":"<system-reminder>todo</system-reminder>\nmore"}})",
       {}},
      {"claude: a wrapper no reader names",
       "claude",
       R"({"type":"user","message":{"content":"<new-note kind=\"x\">text</new-note>"}})",
       {}},
      {"claude: a tool result",
       "claude",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})",
       {}},
      {"claude: a text beside an image",
       "claude",
       R"({"type":"user","message":{"content":[{"type":"text","text":"what is it"},{"type":"image","source":{}}]}})",
       {}},
      {"claude: the assistant's text", "claude", R"({"type":"assistant","message":{"content":"fix it"}})", {}},
      {"codex: a typed prompt",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}})",
       {"fix it"}},
      {"codex: the same prompt as an event",
       "codex",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"fix it","images":[]}})",
       {}},
      {"codex: the project's instructions",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w\n\n<INSTRUCTIONS>\nbe brief\n</INSTRUCTIONS>"}]}})",
       {}},
      {"codex: the environment",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n  <cwd>/w</cwd>\n</environment_context>"}]}})",
       {}},
      {"codex: context beside a prompt",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_instructions>x</user_instructions>"},{"type":"input_text","text":"fix it"}]}})",
       {"fix it"}},
      {"codex: a prompt with an image",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:"},{"type":"input_text","text":"what is it"}]}})",
       {}},
      {"codex: the developer's message",
       "codex",
       R"({"type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"fix it"}]}})",
       {}},
      {"grok: a typed prompt",
       "grok",
       R"({"params":{"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}}}})",
       {"fix it"}},
      {"grok: a tagged text",
       "grok",
       R"({"params":{"update":{"sessionUpdate":"user_message_chunk","content":"<system-reminder>x</system-reminder>"}}})",
       {}},
      {"grok: the agent's text",
       "grok",
       R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":"fix it"}}})",
       {}},
  };
  // A mismatch is reported with the case's name and the loop goes on, so one run shows all the
  // wrong cases.
  for (const Case& c : cases) {
    auto record = json::parse_generic(c.record);
    // Many cases expect no prompts, so a mistyped record must not get as far as the comparison.
    // This check ends the whole test at the first record that does not parse, and later cases are
    // then not run.
    ASSERT_TRUE(record) << c.name << ": " << record.error().to_string();
    // A fresh list for each case: the reader fills it through a reference, and prompts of an
    // earlier case must not show up in a later one.
    Prompts got;
    // The reader is used without a null check, so a new case must name an engine that has one. The
    // engine decides which record shape is understood.
    engine_reader(c.engine)->prompts(*record, got);
    EXPECT_EQ(got, c.prompts) << c.name;
  }
}

}  // namespace
}  // namespace vorsa
