// The limit probe on this machine's cgroup-v2 test mount and the fake
// systemd helpers: where it stops when a prerequisite is missing, what it
// asks systemd for, and that the scope it checks is always removed.
#include "api/start/limit_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/ascii.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/sys/proc.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

TEST(LimitProbe, MissingControllersKeepTheirOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(missing_limit_controllers({}), (V{"cpu", "memory", "pids"}));
  EXPECT_EQ(missing_limit_controllers({"hugetlb", "pids", "cpu"}), (V{"memory"}));
  EXPECT_EQ(missing_limit_controllers({"pids", "memory", "io", "cpu"}), V{});
  EXPECT_EQ(missing_limit_controllers({"cpuset", "memory.max"}), (V{"cpu", "memory", "pids"}));
}

TEST(LimitProbe, WithoutCgroupV2AtTheRootNothingElseIsTried) {
  test::Sandbox sandbox;
  ProcessRoots roots;
  roots.cgroup_root = sandbox.root();  // a plain directory
  const std::string why = current_cgroup_identity(roots).error().to_string();
  const CgroupLimitProbe probe = probe_cgroup_limits(roots);
  EXPECT_FALSE(probe.cgroup_v2);
  EXPECT_FALSE(probe.scope_ok);
  EXPECT_TRUE(probe.controllers.empty());
  EXPECT_EQ(probe.detail, "cgroup v2 unavailable: " + why);
}

TEST(LimitProbe, ReadsTheRootControllersAndNamesTheMissingOnes) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  const ProcessRoots roots = test::test_roots();
  const std::string file = cat(test::kTestCgroupMount, "/cgroup.controllers");
  std::vector<std::string> listed;
  const std::string text = read_text_file(file).value();
  for (auto w : split_ascii_whitespace(text)) listed.emplace_back(w);
  const auto missing = missing_limit_controllers(listed);
  if (missing.empty()) GTEST_SKIP() << "the test mount offers every limit controller";

  const CgroupLimitProbe probe = probe_cgroup_limits(roots);
  EXPECT_TRUE(probe.cgroup_v2);
  EXPECT_FALSE(probe.scope_ok);
  EXPECT_EQ(probe.controllers, listed);
  std::string names;
  for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
  EXPECT_EQ(probe.detail, "cgroup v2 is mounted but required controller(s) are absent: " + names);
}

// The scope is asked of systemd-run with the probe's fixed limits for a
// fresh session id; a scope without the limit controllers fails closed.
TEST(LimitProbe, ScopeIsRequestedWithTheFixedLimits) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::TestCgroup parent;
  test::FakeSystemd helpers(parent);
  const ProcessRoots roots = test::test_roots(&helpers);

  Status probed = probe_delegated_scope(roots);
  ASSERT_FALSE(probed);  // the test mount delegates no memory controller to the scope
  EXPECT_EQ(probed.error().chain().front(), "delegated systemd --user scope probe failed");

  const std::vector<std::string> argv = helpers.recorded_argv();
  ASSERT_FALSE(argv.empty());
  auto has = [&](const std::string& a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
  EXPECT_TRUE(has("MemoryMax=67108864"));
  EXPECT_TRUE(has("TasksMax=16"));
  EXPECT_TRUE(has("CPUQuota=10%"));
  EXPECT_TRUE(has("Delegate=yes"));
  auto unit = std::find_if(argv.begin(), argv.end(), [](auto& a) { return a.rfind("--unit=vorsa-workload-", 0) == 0; });
  ASSERT_NE(unit, argv.end());
  EXPECT_TRUE(Uuid::parse(unit->substr(std::string("--unit=vorsa-workload-").size())));
}

// The check on plain directories, which carry whatever files the case
// gives (a cgroup directory's files cannot be made or removed).
TEST(LimitProbe, ScopeCheckNamesTheFirstMissingLimitFile) {
  test::Sandbox sandbox;
  struct Case {
    std::vector<std::string> files;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases{
      {{"cgroup.procs", "memory.max", "pids.max", "cpu.max"}, ""},
      {{"cgroup.procs", "pids.max", "cpu.max"}, "delegated scope is missing {dir}/memory.max"},
      {{"cgroup.procs", "memory.max"}, "delegated scope is missing {dir}/pids.max"},
      {{"cgroup.procs", "memory.max", "pids.max", "cpu.max/"}, "delegated scope is missing {dir}/cpu.max"},
      {{"memory.max", "pids.max", "cpu.max"}, "open {dir}/cgroup.procs: No such file or directory (os error 2)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string dir = sandbox.path(cat("scope", i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const auto& f : cases[i].files) {
      if (f.back() == '/') {
        ASSERT_EQ(::mkdir((dir + "/" + f).c_str(), 0700), 0);
      } else {
        test::write_file(dir + "/" + f, "");
      }
    }
    Status checked = check_and_remove_scope(Cgroup(ProcessRoots{}, dir, CgroupIdentity{}, std::nullopt, 0));
    std::string want = cases[i].error;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir);
    EXPECT_EQ(checked ? "" : checked.error().to_string(), want) << i;
  }
}

// A real scope directory with its anchor inside: the check fails (no limit
// files are delegated here), and the anchor is ended and the scope removed
// all the same.
TEST(LimitProbe, ScopeIsRemovedWhateverTheCheckGave) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::TestScope scope;
  SpawnPlan sleep{.program = "/bin/sleep", .args = {"1000"}};
  auto anchor = Child::spawn(sleep);
  ASSERT_TRUE(anchor) << anchor.error().to_string();
  ASSERT_TRUE(test::move_to_cgroup(anchor->pid(), scope.dir));
  ASSERT_FALSE(test::exists(scope.dir + "/memory.max")) << "this mount delegates memory; the case needs it absent";

  Status checked = check_and_remove_scope(Cgroup(scope.roots, scope.dir, scope.identity, std::move(*anchor), 0));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().to_string(), cat("delegated scope is missing ", scope.dir, "/memory.max"));
  EXPECT_FALSE(test::exists(scope.dir));  // a cgroup with a live member could not be removed
}

}  // namespace
}  // namespace vorsa
