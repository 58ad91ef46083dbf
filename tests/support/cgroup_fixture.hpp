// Test set-up for containment: a private parent cgroup on this machine's
// cgroup-v2 mount, the fake systemd helpers installed as trusted programs,
// and the roots that point the containment code at both.
//
// Everything is removed when the objects go, also after a failed test:
// every member of the parent cgroup is killed, the cgroups are removed
// bottom-up, the helper directory is deleted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa::test {

// The cgroup-v2 mount the tests use.
inline constexpr const char* kTestCgroupMount = "/sys/fs/cgroup/unified";

// Why cgroup tests cannot run on this machine (not root, no cgroup-v2 mount
// at kTestCgroupMount), or none.
std::optional<std::string> cgroup_tests_unavailable();
// The same for tests that run the real programs against the test mount:
// they also need a build whose programs take their roots from the
// environment (VORSA_TEST_SEAMS).
std::optional<std::string> program_cgroup_tests_unavailable();

// <mount>/vorsa-test-<random>, made on construction.
class TestCgroup {
 public:
  TestCgroup();
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  const std::string& path() const { return path_; }
  // The path relative to the mount, with a leading "/" (as systemd shows a
  // ControlGroup).
  std::string relative() const;
  // Makes <path>/<name> and returns it.
  std::string make_child(const std::string& name) const;

 private:
  std::string path_;
};

// Moves a process into a cgroup directory; false on failure.
bool move_to_cgroup(pid_t pid, const std::string& dir);
// The "populated" value of <dir>/cgroup.events (false when unreadable).
bool cgroup_populated(const std::string& dir);

// The fake systemd-run and systemctl (tests/support/fake-systemd), copied
// root-owned with mode 0755 into a fresh root-owned directory under /run
// (whose every ancestor is root-owned and not writable by others, as the
// trust checks demand), with a fake-systemd.env that sends the scopes into
// `parent`.
class FakeSystemd {
 public:
  explicit FakeSystemd(const TestCgroup& parent);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  const std::string& dir() const { return dir_; }
  // normal, slash, fail, escape, other, flood, hang (see the script).
  void set_systemctl_mode(const std::string& mode);
  // The arguments the fake systemd-run saw, without the program; empty
  // when it has not run.
  std::vector<std::string> recorded_argv() const;
  // The helper directories to trust: this one first, then the system's
  // (for `sleep`).
  std::vector<std::string> helper_dirs() const;
  // The same joined by ":" (VORSA_TEST_HELPER_DIRS).
  std::string helper_dirs_text() const;

 private:
  void write_env() const;

  std::string dir_;
  std::string parent_dir_;
  std::string parent_rel_;
  std::string mode_ = "normal";
};

// Roots on the test mount and, when given, the fake helpers first.
ProcessRoots test_roots(const FakeSystemd* helpers = nullptr);

// A fresh session's scope directory in a private test cgroup, with roots
// on the test mount; the identity is the current one.
struct TestScope {
  TestScope();

  TestCgroup parent;
  ProcessRoots roots = test_roots();
  Uuid id = Uuid::new_v4();
  CgroupIdentity identity;
  std::string dir;  // <parent>/vorsa-workload-<id>.scope
};

}  // namespace vorsa::test
