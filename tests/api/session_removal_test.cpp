// Removing and rewriting a session's state from the client, on records
// placed in the sandbox's registry.
#include "api/session_removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/fs/private_dir.hpp"
#include "lib/session/registry.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

class SessionRemoval : public testing::Test {
 protected:
  SessionRemoval() : paths_(Paths::discover().value()) {}

  SessionRecord placed(Phase phase) {
    SessionRecord r = test::placed_record(paths_, sandbox_.path("ws"), "default", phase, 1, test::gone_pid());
    test::write_placed_record(paths_, r);
    EXPECT_TRUE(ensure_private_dir(paths_.runtime_session(r.id)));
    return r;
  }

  test::Sandbox sandbox_;
  Paths paths_;
};

TEST(ContainmentProof, TheRecordedFlagWinsElseARecordedExitProves) {
  const ExitInfo exit{0, std::nullopt, false, 1};
  struct Case {
    std::optional<bool> flag;
    std::optional<ExitInfo> exit;
    bool proven;
  };
  const std::vector<Case> cases{{true, std::nullopt, true},
                                {false, exit, false},
                                {std::nullopt, exit, true},
                                {std::nullopt, std::nullopt, false}};
  for (const Case& c : cases) {
    SessionRecord r;
    r.containment_empty = c.flag;
    r.exit = c.exit;
    EXPECT_EQ(containment_proven_empty(r), c.proven) << c.flag.value_or(2) << " " << c.exit.has_value();
  }
}

TEST_F(SessionRemoval, MarkingABrokenSessionRewritesTheFreshRecordOnly) {
  SessionRecord in_hand = placed(Phase::running);
  SessionRecord on_disk = in_hand;
  on_disk.last_activity_ms = 99;  // written by someone else since
  test::write_placed_record(paths_, on_disk);

  ASSERT_TRUE(mark_broken_workload_killed(paths_, in_hand));
  SessionRecord marked = read_record(paths_.record(in_hand.id)).value();
  EXPECT_EQ(marked.phase, Phase::failed);
  EXPECT_EQ(marked.containment_empty, true);
  EXPECT_EQ(marked.error, std::string(kBrokenWorkloadKilledError));
  EXPECT_EQ(marked.last_activity_ms, 99u);
  EXPECT_EQ(marked.exit, std::nullopt);
  EXPECT_FALSE(fs::exists(paths_.runtime_session(in_hand.id)));

  // Removed meanwhile (a concurrent forget or prune): it stays removed.
  SessionRecord gone = placed(Phase::running);
  fs::remove_all(paths_.state_session(gone.id));
  auto st = mark_broken_workload_killed(paths_, gone);
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_FALSE(fs::exists(paths_.state_session(gone.id)));
  EXPECT_FALSE(fs::exists(paths_.runtime_session(gone.id)));
  EXPECT_EQ(list_records(paths_).value().size(), 1u);
}

TEST_F(SessionRemoval, RemovingStateFailsOnAMissingDirectoryBeforeTouchingTheRuntimeOne) {
  SessionRecord r = placed(Phase::exited);
  ASSERT_TRUE(remove_session_state(paths_, r.id));
  EXPECT_FALSE(fs::exists(paths_.state_session(r.id)));
  EXPECT_FALSE(fs::exists(paths_.runtime_session(r.id)));

  SessionRecord missing = placed(Phase::exited);
  fs::remove_all(paths_.state_session(missing.id));
  auto st = remove_session_state(paths_, missing.id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(paths_.runtime_session(missing.id)));
}

}  // namespace
}  // namespace vorsa
