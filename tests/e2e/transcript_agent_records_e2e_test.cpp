// `vo transcript` of agent sessions whose agents log, besides the prompts
// typed into them, records of their own with the user's role: an
// interruption, a slash command, bash mode, a compaction, codex's opening
// context. Nobody typed those, and each session is still shown its own
// conversation, beside a teammate in the same place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/stand_in_agents.hpp"

namespace vorsa::test {
namespace {

// What the first agent of a team of two is given before a prompt of its
// own: each input one write to its terminal.
struct RecordsCase {
  const char* name;
  const char* engine;
  std::vector<std::string> flags;  // the agents' own
  struct Input {
    std::string bytes;  // hexadecimal with `hex`
    bool hex = false;
  };
  std::vector<Input> inputs;
};

class AgentRecords : public StandInAgents, public ::testing::WithParamInterface<RecordsCase> {};

TEST_P(AgentRecords, EachSessionIsShownItsOwnConversation) {
  const RecordsCase& c = GetParam();
  std::vector<Agent> agents = start_team(c.engine, 2, c.flags);
  ASSERT_TRUE(wait_written_and_shown(c.engine, agents));
  for (const RecordsCase::Input& input : c.inputs) {
    std::vector<std::string> send{"send", agents[0].id.to_string(), input.bytes};
    send.emplace_back(input.hex ? "--hex" : "--enter");
    auto sent = vo(send);
    ASSERT_EQ(sent.exit_code(), 0) << sent.err;
  }
  send_own_prompts(c.engine, agents);
  expect_each_shown_its_own(c.engine, agents);
}

// The Escape key is a write of its own, typed on an empty line; the prompt
// typed after it follows.
const RecordsCase::Input kEscape{"1b", true};

INSTANTIATE_TEST_SUITE_P(Transcript, AgentRecords,
                         ::testing::Values(RecordsCase{"ClaudeInterrupted", "claude", {}, {kEscape}},
                                           RecordsCase{"ClaudeSlashCommand", "claude", {}, {{"/model opus"}}},
                                           RecordsCase{"ClaudeBashMode", "claude", {}, {{"!ls"}}},
                                           RecordsCase{"ClaudeCompacted", "claude", {}, {{"/compact"}}},
                                           RecordsCase{"CodexContext", "codex", {"--context"}, {}},
                                           RecordsCase{"CodexInterrupted", "codex", {"--context"}, {kEscape}}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vorsa::test
