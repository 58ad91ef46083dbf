// Whether anything of a session that nobody will end any more may still
// run, on crafted records: its worker and workload played by stand-in
// processes, its workload's descendants by processes that carry its
// identity, its containment by a test cgroup.
#include "api/end/abandoned_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

class AbandonedSession : public test::PlacedSessionsTest {
 protected:
  // What a check found, in one line: the unknowns (or "proven"), then what
  // was checked.
  std::string check(const SessionRecord& r, const ProcessRoots& roots = {}) {
    const RemnantCheck c = unproven_remnants(paths_, roots, r);
    return cat(c.unknown.value_or("proven"), " | ", c.checked);
  }
};

TEST_F(AbandonedSession, EveryTraceOfAProcessKeepsTheProofFromHolding) {
  const std::string nothing = "no process of its user carrying its identity is left";
  const std::string nothing_in_session =
      "no process of its user carrying its identity or in its workload's session is left";
  // Sets the session up; the processes it starts live as long as the case.
  using Prepare = std::function<std::string(SessionRecord&, std::vector<test::Child>&, std::optional<FileLock>&)>;
  struct Case {
    const char* name;
    Prepare prepare;  // returns the expected check
  };
  const std::vector<Case> cases{
      {"no worker ever started",
       [&](SessionRecord& r, auto&, auto&) {
         r.worker_pid.reset();
         return std::string("proven | no worker of it ever started");
       }},
      {"a start under way",
       [&](SessionRecord& r, auto&, std::optional<FileLock>& lock) {
         r.worker_pid.reset();
         EXPECT_TRUE(ensure_private_dir(paths_.runtime_session(r.id)));
         lock.emplace(FileLock::exclusive(paths_.start_lock(r.id), true).value());
         return std::string("a start of it is under way | no worker of it ever started");
       }},
      {"worker gone, no workload", [&](SessionRecord&, auto&, auto&) { return "proven | " + nothing; }},
      {"worker and workload gone",
       [&](SessionRecord& r, auto&, auto&) {
         r.workload_pid = test::gone_pid();
         return "proven | " + nothing_in_session;
       }},
      {"workload pid held by another process",
       [&](SessionRecord& r, std::vector<test::Child>& processes, auto&) {
         processes.push_back(test::Child::spawn({"sleep", "1000"}));
         r.workload_pid = static_cast<uint32_t>(processes.back().pid());
         test::write_workload_identity(paths_, r.id, processes.back().pid(), 1);
         return "proven | " + nothing;
       }},
      {"workload runs",
       [&](SessionRecord& r, std::vector<test::Child>& processes, auto&) {
         processes.push_back(test::Child::spawn({"sleep", "1000"}));
         r.workload_pid = static_cast<uint32_t>(processes.back().pid());
         test::write_workload_identity(paths_, r.id, processes.back().pid());
         return cat("its workload pid ", *r.workload_pid, " still runs | ", nothing_in_session);
       }},
      {"worker runs, and a process carries the identity",
       [&](SessionRecord& r, std::vector<test::Child>& processes, auto&) {
         processes.push_back(test::stand_in_worker(paths_, r));
         processes.push_back(test::identity_carrier(r.id));
         return cat("its worker pid ", *r.worker_pid, " may still run; the environment of pid ", processes.back().pid(),
                    " still names it (VORSA_SESSION_ID=", r.id.to_string(), ") | ", nothing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord r = add(Phase::running, test::gone_pid(), c.name);
    std::vector<test::Child> processes;
    std::optional<FileLock> lock;
    const std::string want = c.prepare(r, processes, lock);
    EXPECT_EQ(check(r), want);
  }
}

// The recorded cgroup is looked at as well as /proc: a member keeps the
// proof from holding, an empty or removed one is part of it, and one that
// cannot be proven the session's own is not looked into.
TEST_F(AbandonedSession, ARecordedCgroupMustBeEmpty) {
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
  test::TestScope scope;
  SessionRecord r =
      test::placed_record(paths_, workspace(), "contained", Phase::running, 1, test::gone_pid(), scope.id);
  r.containment_cgroup = scope.dir;
  r.containment_cgroup_identity = scope.identity;
  const std::string checked = " | its cgroup is empty and no process of its user carrying its identity is left";

  {
    test::Child member = test::Child::spawn({"sleep", "1000"});
    ASSERT_TRUE(test::move_to_cgroup(member.pid(), scope.dir));
    EXPECT_EQ(check(r, scope.roots), cat("its cgroup ", scope.dir, " still has processes", checked));
  }
  ASSERT_TRUE(test::wait_until([&] { return !test::cgroup_populated(scope.dir); }));
  EXPECT_EQ(check(r, scope.roots), "proven" + checked);

  SessionRecord unproven = r;
  unproven.containment_cgroup_identity.reset();
  EXPECT_TRUE(check(unproven, scope.roots).starts_with(cat("its cgroup ", scope.dir, " cannot be looked at (")))
      << check(unproven, scope.roots);

  ASSERT_TRUE(std::filesystem::remove(scope.dir));
  EXPECT_EQ(check(r, scope.roots), "proven" + checked);
}

}  // namespace
}  // namespace vorsa
