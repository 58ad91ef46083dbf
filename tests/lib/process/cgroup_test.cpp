/*
 * These tests follow a workload's cgroup from its limits to its end. The limits become a
 * systemd-run command line; running it creates a scope held open by an anchor process; the scope
 * is then measured, released and cleaned up. Fake systemd helpers stand in for the real ones, so
 * the tests can make the helper answer wrongly, too much or not at all, and each time creation
 * must fail with no process left over. The statistics test needs no cgroup and reads plain files.
 */
#include "lib/process/cgroup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/process/cgroup_identity.hpp"
#include "lib/process/cgroup_members.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/proc.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// The percentage is the quota times 100 divided by the period, rounded up, with a period of 100000
// when none is given. 1000 of 3000 is 33.3 and gives 34, and a quota of 1 gives 1 and not 0. The
// last case would overflow 64 bits and stays at the largest value instead of wrapping.
TEST(CgroupLimits, CpuQuotaPercentIsExactAndRoundsUp) {
  struct Case {
    uint64_t quota;
    std::optional<uint64_t> period;
    std::string property;
  } cases[] = {
      {50000, std::nullopt, "CPUQuota=50%"},   {150000, std::nullopt, "CPUQuota=150%"},
      {1, std::nullopt, "CPUQuota=1%"},        {7000, std::nullopt, "CPUQuota=7%"},
      {110000, std::nullopt, "CPUQuota=110%"}, {1000, 3000, "CPUQuota=34%"},
      {1, 1000000000, "CPUQuota=1%"},          {UINT64_MAX, 1, cat("CPUQuota=", UINT64_MAX, "%")},
  };
  Uuid id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const auto& c : cases) {
    Limits limits{.cpu_quota_us = c.quota, .cpu_period_us = c.period};
    auto args = systemd_run_arguments(id, limits, "/usr/bin/sleep");
    // Index 7 follows from the fixed order: three flags, the unit, "-p" with Delegate, then "-p"
    // with the quota. It holds only while the quota is the sole limit.
    EXPECT_EQ(args.at(7), c.property) << c.quota;
  }
}

TEST(CgroupLimits, ArgumentOrderIsFixedWhateverLimitsArePresent) {
  Uuid id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // A memory limit adds two properties, because MemorySwapMax=0 goes with it. Otherwise a workload
  // could pass its memory limit by swapping.
  Limits all{.memory_bytes = 1073741824, .pids = 64, .cpu_quota_us = 50000, .cpu_period_us = 100000};
  EXPECT_EQ(systemd_run_arguments(id, all, "/usr/bin/sleep"),
            (std::vector<std::string>{"--user", "--scope", "--collect",
                                      "--unit=vorsa-workload-0f8fad5b-d9cb-469f-a165-70867728950e", "-p",
                                      "Delegate=yes", "-p", "MemoryMax=1073741824", "-p", "MemorySwapMax=0", "-p",
                                      "TasksMax=64", "-p", "CPUQuota=50%", "--", "/usr/bin/sleep", "infinity"}));
  Limits pids{.pids = 64};
  EXPECT_EQ(systemd_run_arguments(id, pids, "/bin/sleep"),
            (std::vector<std::string>{"--user", "--scope", "--collect",
                                      "--unit=vorsa-workload-0f8fad5b-d9cb-469f-a165-70867728950e", "-p",
                                      "Delegate=yes", "-p", "TasksMax=64", "--", "/bin/sleep", "infinity"}));
}

TEST(CgroupCreate, NeedsNoCgroupWithoutALimitButStillChecksSigchld) {
  bool spawned = false;
  // A period without a quota limits nothing, so the call succeeds with an empty value and starts
  // no process.
  auto none = Cgroup::create(ProcessRoots{}, Uuid::new_v4(), Limits{.cpu_period_us = 100000}, &spawned);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(spawned);

  // While SIGCHLD is ignored the kernel reaps children by itself, and their exit can no longer be
  // waited for. The refusal applies even with no limits set.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto refused = Cgroup::create(ProcessRoots{}, Uuid::new_v4(), Limits{});
  // The old disposition is restored before any check can end the test, since later tests wait for
  // children of their own.
  ASSERT_EQ(::sigaction(SIGCHLD, &saved, nullptr), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "SIGCHLD disposition is SIG_IGN; in-process session startup requires child wait ownership");
}

TEST(CgroupCreate, FailsClosedAtOnceOnThisMachinesRealRoot) {
  struct statfs fs;
  if (::statfs("/sys/fs/cgroup", &fs) == 0 && static_cast<uint64_t>(fs.f_type) == kCgroup2SuperMagic) {
    GTEST_SKIP() << "/sys/fs/cgroup is a cgroup-v2 mount here";
  }
  // Children left from earlier tests must be gone first, or the last check could not tell them
  // from one started here.
  ASSERT_TRUE(test::wait_until([] { return !test::has_children(); }));
  bool spawned = false;
  auto r = Cgroup::create(ProcessRoots{}, Uuid::new_v4(), Limits{.memory_bytes = 1 << 30}, &spawned);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "/sys/fs/cgroup is not on a cgroup-v2 filesystem");
  EXPECT_FALSE(spawned);
  EXPECT_FALSE(test::has_children());
}

// The scope made through the fake systemd helpers in a private test cgroup.
class ScopeCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
    // The order matters: the helpers are built on the parent cgroup, and the roots are then taken
    // from the helpers.
    parent_.emplace();
    helpers_.emplace(*parent_);
    roots_ = test::test_roots(&*helpers_);
  }

  std::string scope_dir() const { return parent_->path() + "/" + cgroup_scope_name(id_); }

  // Creation must fail with `message`, leaving no anchor behind.
  void expect_fails_closed(const Limits& limits, const std::string& message) {
    bool spawned = false;
    auto r = Cgroup::create(roots_, id_, limits, &spawned);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
    // spawned is set although creation failed, which tells the caller that a process had been
    // started by then.
    EXPECT_TRUE(spawned);
    // The anchor is reaped before the error returns; a helper that overran
    // is reaped on its own short-lived thread.
    EXPECT_TRUE(test::wait_until([] { return !test::has_children(); }));
    EXPECT_FALSE(test::cgroup_populated(scope_dir()));
  }

  Uuid id_ = Uuid::new_v4();
  std::optional<test::TestCgroup> parent_;
  // Declared after parent_, and so destroyed before the cgroup it was built on.
  std::optional<test::FakeSystemd> helpers_;
  ProcessRoots roots_;
};

TEST_F(ScopeCreate, CreatesACpuQuotaScopeWithTheExactArguments) {
  bool spawned = false;
  auto created = Cgroup::create(roots_, id_, Limits{.cpu_quota_us = 7000}, &spawned);
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(*created);
  Cgroup cgroup = std::move(**created);
  EXPECT_TRUE(spawned);
  EXPECT_EQ(helpers_->recorded_argv(),
            (std::vector<std::string>{"--user", "--scope", "--collect", "--unit=" + cgroup_unit_name(id_), "-p",
                                      "Delegate=yes", "-p", "CPUQuota=7%", "--", "/usr/bin/sleep", "infinity"}));
  EXPECT_EQ(cgroup.path(), scope_dir());
  // The scope carries the identity that is current at its creation, the same value that recovery
  // later compares.
  EXPECT_EQ(cgroup.identity(), *current_cgroup_identity(roots_));
  EXPECT_EQ(cgroup.oom_kill_baseline(), 0u);
  EXPECT_TRUE(cgroup.anchor_present());

  // The anchor is the only member; its scope reads as populated.
  ASSERT_TRUE(test::wait_until([&] { return cgroup.populated().value_or(false); }));
  auto members = read_cgroup_pids_until(cgroup.path(), Deadline::after(5s));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 1u);
  auto stats = to_json_value(cgroup.stats());
  EXPECT_EQ(stats["populated"], true);
  EXPECT_EQ(stats["oom_kill_count"], 0);
  EXPECT_EQ(stats.size(), 6u);
  EXPECT_FALSE(cgroup.oom_killed());
  EXPECT_TRUE(cgroup.open_procs());

  // Releasing through a copy releases for every copy; twice is harmless.
  Cgroup copy = cgroup;
  ASSERT_TRUE(copy.release_anchor());
  EXPECT_FALSE(cgroup.anchor_present());
  EXPECT_TRUE(cgroup.release_anchor());
  // Releasing also reaps the anchor, so no zombie is left to this process.
  EXPECT_FALSE(test::has_children());
  ASSERT_TRUE(test::wait_until([&] { return !cgroup.populated().value_or(true); }));

  // The scope is empty by now, so its directory can be removed; a cgroup with members cannot.
  cgroup.cleanup();
  EXPECT_NE(::access(scope_dir().c_str(), F_OK), 0);
}

TEST_F(ScopeCreate, MemoryAndTaskLimitsFailClosedWithoutDelegatedControllers) {
  if (::access((parent_->path() + "/memory.max").c_str(), F_OK) == 0) {
    GTEST_SKIP() << "the memory controller is delegated here";
  }
  expect_fails_closed(Limits{.memory_bytes = 1073741824},
                      "systemd did not delegate the memory controller; limits fail closed");
  // The same id gives the same scope name, so the directory left by the first attempt is removed
  // before the second.
  ASSERT_EQ(::rmdir(scope_dir().c_str()), 0);
  expect_fails_closed(Limits{.pids = 64, .cpu_quota_us = 50000},
                      "systemd did not delegate the pids controller; limits fail closed");
}

TEST_F(ScopeCreate, RefusesAControlGroupThatIsNotTheSessionsScope) {
  // Two wrong answers are tried. This one leads out of the parent through "..", and the next one
  // is well formed but names another session's scope.
  helpers_->set_systemctl_mode("escape");
  expect_fails_closed(Limits{.cpu_quota_us = 50000},
                      cat("limits fail closed: systemd ControlGroup escapes cgroup root: \"", parent_->relative(),
                          "/../", cgroup_scope_name(id_), "\""));
  // The refusal may come before the fake systemd-run made the directory.
  ASSERT_TRUE(::rmdir(scope_dir().c_str()) == 0 || errno == ENOENT);
  helpers_->set_systemctl_mode("other");
  expect_fails_closed(Limits{.cpu_quota_us = 50000},
                      cat("limits fail closed: systemd ControlGroup does not belong to session ", id_.to_string(),
                          ": \"", parent_->relative(), "/vorsa-workload-00000000-0000-4000-8000-000000000000.scope\""));
}

TEST_F(ScopeCreate, AFloodingHelperFailsAtOnce) {
  // Too much output is an error of its own, reported once 64 KiB are exceeded and not disguised as
  // a timeout.
  helpers_->set_systemctl_mode("flood");
  expect_fails_closed(Limits{.cpu_quota_us = 50000},
                      "limits fail closed: output from query systemd scope exceeds 64 KiB");
}

TEST_F(ScopeCreate, AHelperThatNeverAnswersFailsAfterTheScopeWait) {
  // The message names the query, which sets this timeout apart from the one in the next test,
  // where the wait for the scope itself runs out.
  helpers_->set_systemctl_mode("hang");
  expect_fails_closed(Limits{.cpu_quota_us = 50000}, "limits fail closed: timed out waiting to query systemd scope");
}

TEST_F(ScopeCreate, AScopeThatNeverAppearsTimesOut) {
  helpers_->set_systemctl_mode("slash");
  expect_fails_closed(Limits{.cpu_quota_us = 50000}, cat("limits fail closed: timed out waiting for systemd scope ",
                                                         cgroup_scope_name(id_), " to appear"));
}

TEST(CgroupStats, ReadsNumbersAndCountersOrGivesNull) {
  test::Sandbox sandbox;
  std::string dir = sandbox.root();
  auto put = [&](const char* name, const char* text) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "we");
    ASSERT_TRUE(f);
    std::fputs(text, f);
    std::fclose(f);
  };
  put("memory.current", "4096\n");
  put("memory.swap.current", "max\n");
  put("memory.events", "low 0\nhigh 0\noom 3\noom_kill 3\n");
  // The last argument is the count of kills at the start. With 3 kills in the file and a baseline
  // of 1, two are attributed to this run.
  Cgroup cgroup(ProcessRoots{}, dir, CgroupIdentity{}, std::nullopt, 1);
  auto stats = to_json_value(cgroup.stats());
  EXPECT_EQ(stats["memory_current"], 4096);
  EXPECT_TRUE(stats["memory_peak"].is_null());
  // The file holds "max", which is not a number, so it reads as null just like the missing
  // memory.peak.
  EXPECT_TRUE(stats["memory_swap_current"].is_null());
  EXPECT_EQ(stats["oom_kill_count"], 3);
  EXPECT_EQ(stats["oom_kill_count_since_start"], 2);
  EXPECT_TRUE(stats["populated"].is_null());  // the identity cannot be proved
  EXPECT_TRUE(cgroup.oom_killed());
  // The full text pins the order of the keys and shows that unknown values are written as null and
  // not left out.
  EXPECT_EQ(stats.dump(), R"({"memory_current":4096,"memory_peak":null,"memory_swap_current":null,"oom_kill_count":3,)"
                          R"("oom_kill_count_since_start":2,"populated":null})");

  // A baseline of 5 is above the 3 in the file. The difference stops at 0 instead of wrapping to a
  // huge unsigned number, and no kill is reported.
  Cgroup above(ProcessRoots{}, dir, CgroupIdentity{}, std::nullopt, 5);
  EXPECT_EQ(to_json_value(above.stats())["oom_kill_count_since_start"], 0);
  EXPECT_FALSE(above.oom_killed());
}

}  // namespace
}  // namespace vorsa
