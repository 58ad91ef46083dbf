/*
 * These tests cover reading a cgroup's control files and emptying a recorded cgroup. The first
 * ones put plain files in a sandbox directory in place of a cgroup, which lets them try malformed
 * text and the exact limits without privileges. The later ones run a real process tree in a test
 * cgroup and check that cleanup ends it, or leaves it alone when the identity is wrong. Deadlines
 * are passed in by the caller: generous ones keep slow machines from failing, and expired ones
 * test the timeouts.
 */
#include "lib/process/cgroup_members.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "lib/process/cgroup.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// Truncates the file, so each case sees only its own text.
void write_text(const std::string& path, std::string_view text) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_all(fd->get(), text));
}

TEST(CgroupCounter, ReadsTheKeyAndReportsEveryBadShape) {
  test::Sandbox sandbox;
  std::string file = sandbox.path("events");
  // A case with a value expects success, and one without expects exactly its message. The second
  // case shows that carriage returns and further words after the number are tolerated.
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string message;
  } cases[] = {
      {"populated 1\nfrozen 0\n", 1, ""},
      {"frozen 0\r\npopulated 0 extra\r\n", 0, ""},
      {"populated\n", std::nullopt, "counter populated in " + file + " has no value"},
      {"frozen 1\n", std::nullopt, "counter populated not found in " + file},
      {"populated x\n", std::nullopt, "parse counter populated in " + file + ": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto v = read_counter(file, "populated");
    if (c.value) {
      ASSERT_TRUE(v) << c.text << v.error().to_string();
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().to_string(), c.message);
    }
  }
  auto missing = read_counter(sandbox.path("nothing"), "populated");
  ASSERT_FALSE(missing);
  // A missing file must stay recognizable as not found, apart from the errors about bad contents.
  EXPECT_TRUE(error_is_not_found(missing.error()));
}

TEST(CgroupMembers, BoundsTheMemberListAndRefusesBadPids) {
  test::Sandbox sandbox;
  std::string dir = sandbox.root();
  std::string procs = dir + "/cgroup.procs";
  Deadline later = Deadline::after(20s);

  // A directory that does not exist counts as having no members, so a vanished cgroup is not an
  // error.
  auto gone = read_cgroup_pids_until(sandbox.path("gone"), later);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());

  std::string many;
  // 4096 members are the most that is accepted. Their text is 19373 bytes, far below the byte
  // limit, so the 4097th line in the cases below trips the member limit and not the other one.
  for (int i = 1; i <= 4096; ++i) many += cat(i, "\n");
  write_text(procs, many);
  auto full = read_cgroup_pids_until(dir, later);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->size(), 4096u);

  // The long run of digits is one byte over 131072 and has no line end, so the size must be
  // limited apart from the number of lines. 0 and -5 are valid numbers but not pids; to kill they
  // would mean whole process groups.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {many + "4097\n", "recorded cgroup exceeds safe member limit of 4096"},
      {std::string(131073, '1'), "recorded cgroup member list exceeds safe byte limit of 131072"},
      {"12\n0\n", "invalid pid 0 in " + procs},
      {"-5\n", "invalid pid -5 in " + procs},
      {"12 13\n", "parse pid in " + procs + ": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    write_text(procs, c.text);
    auto r = read_cgroup_pids_until(dir, later);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }

  // The file still holds the malformed "12 13" of the last case. Getting the timeout error shows
  // that the deadline is looked at before the contents.
  auto past = read_cgroup_pids_until(dir, Deadline::after(0s));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "timed out reading recorded cgroup members");
}

TEST(CgroupMembers, RefusesToPinMoreMembersThanTheDescriptorLimitLeaves) {
  test::Sandbox sandbox;
  std::string dir = sandbox.root();
  // Pids far above any live process: pinning them finds nothing.
  std::string eight, nine;
  // The first eight lines go into one string and the ninth into the other; the next statement
  // joins them into the full list of nine.
  for (int i = 0; i < 9; ++i) (i < 8 ? eight : nine) += cat(4194000 + i, "\n");
  nine = eight + nine;

  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto open = count_open_descriptors({"a", "b", "c"}, nullptr);
  ASSERT_TRUE(open);
  struct rlimit low = saved;
  // 16 descriptors stay in reserve on top of those already open, which leaves room for exactly 8
  // pidfds. The open ones are counted before the limit is lowered.
  low.rlim_cur = *open + 16 + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  write_text(dir + "/cgroup.procs", eight);
  auto fits = signal_cgroup_path_until(dir, SIGTERM, Deadline::after(20s));
  write_text(dir + "/cgroup.procs", nine);
  auto too_many = signal_cgroup_path_until(dir, SIGTERM, Deadline::after(20s));
  // The limit applies to the whole process, so it is restored before the results are checked. A
  // failed check must not leave later tests short of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(fits) << fits.error().to_string();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "recorded cgroup has 9 members but only 8 pidfds can be opened safely");
}

// A scope directory of a fresh session in a private test cgroup, with a
// forking process tree inside that ignores SIGTERM and SIGHUP.
class CgroupCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
    fixture_.emplace();
    id_ = fixture_->id;
    identity_ = fixture_->identity;
    scope_ = fixture_->dir;
    roots_ = fixture_->roots;
  }

  // The shell moves itself into the scope before it starts anything, so its children are born
  // there. An ignored signal stays ignored across fork and exec, which makes the short sleeps
  // immune to TERM and HUP too.
  void start_forking_tree() {
    std::string script = cat("echo $$ > ", scope_,
                             "/cgroup.procs; trap '' TERM HUP; "
                             "for i in 1 2 3; do sh -c 'trap \"\" TERM HUP; while :; do sleep 0.02; done' & done; "
                             "while :; do sleep 0.02; done");
    tree_ = test::Child::spawn({"/bin/sh", "-c", script});
    // Five members mean the main shell, its three loops and at least one sleep. Without the wait,
    // cleanup could run on a scope that is still filling.
    ASSERT_TRUE(test::wait_until([&] {
      auto pids = read_cgroup_pids_until(scope_, Deadline::after(5s));
      return pids && pids->size() >= 5;
    }));
  }

  std::optional<test::TestScope> fixture_;
  Uuid id_;
  CgroupIdentity identity_;
  std::string scope_;
  ProcessRoots roots_;
  test::Child tree_;
};

TEST_F(CgroupCleanup, KillsAForkingTreeAfterTheGraceAndProvesItEmpty) {
  start_forking_tree();
  // Success is only reported when the cgroup was proved empty. The product
  // bound (grace + 2 s) is no timing assertion: a loaded machine gets room.
  auto done = cleanup_recorded_cgroup_until(roots_, id_, scope_, identity_, SIGTERM, 300ms, Deadline::after(30s));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(test::cgroup_populated(scope_));
  EXPECT_TRUE(tree_.wait(5s));
}

TEST_F(CgroupCleanup, KillsThroughPidfdsWithoutCgroupKill) {
  // With this off, members must be signalled one by one while the loops keep starting new ones, so
  // a single pass over the list may not be enough.
  roots_.cgroup_kill = false;
  start_forking_tree();
  auto done = cleanup_recorded_cgroup_until(roots_, id_, scope_, identity_, SIGKILL, 0ms, Deadline::after(30s));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_FALSE(test::cgroup_populated(scope_));
  EXPECT_TRUE(tree_.wait(5s));
}

TEST_F(CgroupCleanup, TouchesNothingWhenTheIdentityDoesNotMatch) {
  start_forking_tree();
  auto other = identity_;
  other.boot_id = "another boot";
  auto done = cleanup_recorded_cgroup(roots_, id_, scope_, other, SIGKILL, 0ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "recorded cgroup identity does not match the current boot, cgroup namespace, mount namespace, or "
            "cgroup-v2 root");
  // Both checks are needed to show that nothing was signalled: the scope still has members, and
  // the shell that started the tree has not exited.
  EXPECT_TRUE(test::cgroup_populated(scope_));
  EXPECT_FALSE(tree_.wait(0ms));
}

TEST_F(CgroupCleanup, SucceedsAtOnceForACgroupThatIsGone) {
  ASSERT_EQ(::rmdir(scope_.c_str()), 0);
  // There is nothing left to stop, so this is a success and not an error.
  EXPECT_TRUE(cleanup_recorded_cgroup(roots_, id_, scope_, identity_, SIGTERM, 2000ms));
}

TEST_F(CgroupCleanup, ReportsTheStageWhoseDeadlinePassed) {
  auto done = cleanup_recorded_cgroup_until(roots_, id_, scope_, identity_, SIGKILL, 0ms, Deadline::after(0s));
  ASSERT_FALSE(done);
  // The deadline has passed before the start, so the first stage, validation, is the one named.
  // The error kind lets a caller recognize a timeout without reading the text.
  EXPECT_EQ(done.error().to_string(), "timed out validating recorded cgroup");
  EXPECT_EQ(done.error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace vorsa
