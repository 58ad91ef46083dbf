/*
 * A cgroup recorded earlier may be acted on only if it still means the same thing, and these tests
 * check both halves of that decision. First the recorded identity (boot, namespaces and cgroup
 * mount) must equal the current one; then the recorded path must name the session's own scope
 * below the cgroup root, also after links are resolved. Tests that need a real cgroup-v2 mount
 * skip themselves where none is available. The last test covers how the cgroup root itself is
 * chosen.
 */
#include "lib/process/cgroup_identity.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/cgroup_fixture.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// GTEST_SKIP returns from the function it is expanded in, so this is a macro to be used directly
// in a test body. Inside a helper function it would leave only the helper.
#define SKIP_WITHOUT_CGROUPS() \
  if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why

TEST(CgroupIdentityCheck, RealRootOfThisMachineIsRefusedWhenNotCgroup2) {
  struct statfs fs;
  if (::statfs("/sys/fs/cgroup", &fs) == 0 && static_cast<uint64_t>(fs.f_type) == kCgroup2SuperMagic) {
    GTEST_SKIP() << "/sys/fs/cgroup is a cgroup-v2 mount here";
  }
  auto id = current_cgroup_identity(ProcessRoots{});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "/sys/fs/cgroup is not on a cgroup-v2 filesystem");
}

TEST(CgroupIdentityCheck, TakesEveryCoordinateOfTheTestMount) {
  SKIP_WITHOUT_CGROUPS();
  const ProcessRoots roots = test::test_roots();
  auto id = current_cgroup_identity(roots);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->boot_id, *linux_boot_id());
  // The expected device and inode come from a separate stat of the mount, so they do not rest on
  // the code under test.
  struct stat root;
  ASSERT_EQ(::stat(test::kTestCgroupMount, &root), 0);
  EXPECT_EQ(id->cgroup_root_device, root.st_dev);
  EXPECT_EQ(id->cgroup_root_inode, root.st_ino);
  // These values differ from machine to machine, so the test asks only that they were filled in.
  EXPECT_NE(id->cgroup_mount_id, 0u);
  EXPECT_NE(id->cgroup_namespace_inode, 0u);
  EXPECT_NE(id->mount_namespace_inode, 0u);
  // A second reading must compare equal, because a recorded identity is later accepted by equality
  // with a fresh one.
  auto again = current_cgroup_identity(roots);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(CgroupIdentityCheck, RefusesAMissingOrDifferentRecordedIdentity) {
  SKIP_WITHOUT_CGROUPS();
  const ProcessRoots roots = test::test_roots();
  auto current = *current_cgroup_identity(roots);
  EXPECT_EQ(verify_recorded_cgroup_identity(roots, std::nullopt).error().to_string(),
            "recorded cgroup has no boot/namespace/mount identity; refusing legacy destructive recovery");
  const char* mismatch =
      "recorded cgroup identity does not match the current boot, cgroup namespace, mount namespace, or cgroup-v2 "
      "root";
  // Each copy differs from the current identity in one field. A check that skipped that field
  // would accept the copy, so each has to be refused on its own.
  auto other_boot = current;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  auto other_mount = current;
  other_mount.cgroup_mount_id += 1;
  auto other_root = current;
  other_root.cgroup_root_inode += 1;
  for (const auto& recorded : {other_boot, other_mount, other_root}) {
    auto r = verify_recorded_cgroup_identity(roots, recorded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), mismatch);
  }
  // The unaltered identity passes, which shows that the refusals above come from the changed
  // fields.
  EXPECT_TRUE(verify_recorded_cgroup_identity(roots, current));
}

class RecordedCgroup : public ::testing::Test {
 protected:
  // When this skips, the test body does not run, so the bodies can use scope_ and parent_ without
  // checking them.
  void SetUp() override {
    if (auto why = test::cgroup_tests_unavailable()) GTEST_SKIP() << *why;
    scope_.emplace();
    parent_ = &scope_->parent;
    id_ = scope_->id;
    identity_ = scope_->identity;
    scope_dir_ = scope_->dir;
    roots_ = scope_->roots;
  }

  std::optional<test::TestScope> scope_;
  // Points into scope_ and is valid only while that is filled.
  test::TestCgroup* parent_ = nullptr;
  Uuid id_;
  CgroupIdentity identity_;
  std::string scope_dir_;
  ProcessRoots roots_;
};

TEST_F(RecordedCgroup, AcceptsTheSessionsOwnScopeAndReportsAGoneOne) {
  // The result has two levels: an error means refused, and a success holds either the directory or
  // nothing. Both levels are checked before the path is read.
  auto dir = validate_recorded_cgroup(roots_, id_, scope_dir_, identity_);
  ASSERT_TRUE(dir) << dir.error().to_string();
  ASSERT_TRUE(*dir);
  EXPECT_EQ(**dir, scope_dir_);
  // Repeated slashes and "." components name the same directory.
  auto spelled = validate_recorded_cgroup(roots_, id_, parent_->path() + "//./" + cgroup_scope_name(id_), identity_);
  ASSERT_TRUE(spelled && *spelled);

  // A removed scope is a success with an empty value, not an error. The locator check after it
  // still accepts the path, since it does not need the directory to exist.
  ASSERT_EQ(::rmdir(scope_dir_.c_str()), 0);
  auto gone = validate_recorded_cgroup(roots_, id_, scope_dir_, identity_);
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(validate_recorded_cgroup_locator(roots_, id_, scope_dir_, identity_));
}

TEST_F(RecordedCgroup, RefusesLocatorsThatAreNotTheSessionsScope) {
  std::string untrusted = cat("untrusted recorded cgroup locator for session ", id_.to_string(), ": ");
  std::string name = cgroup_scope_name(id_);
  std::string other = cgroup_scope_name(Uuid::new_v4());
  // The other session's scope is really created, so its refusal cannot be blamed on a missing
  // directory.
  parent_->make_child(other);
  const std::string cases[] = {
      scope_dir_ + "/..",                                 // ends in ".."
      parent_->path() + "/x/../" + name,                  // ".." inside
      parent_->path() + "/" + other,                      // another session's scope
      "/tmp/" + name,                                     // outside the root
      parent_->relative().substr(1) + "/" + name,         // relative
      std::string(test::kTestCgroupMount) + "x/" + name,  // a sibling of the root that shares its prefix
  };
  for (const auto& path : cases) {
    auto r = validate_recorded_cgroup(roots_, id_, path, identity_);
    ASSERT_FALSE(r) << path;
    // The message repeats the path as it was given, not a normalized form.
    EXPECT_EQ(r.error().to_string(), untrusted + path);
  }
  // The identity is checked before the path.
  auto r = validate_recorded_cgroup(roots_, id_, "/tmp/" + name, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("refusing legacy destructive recovery"), std::string::npos);
}

TEST_F(RecordedCgroup, RefusesASymbolicLinkThatLeadsOutOfTheRoot) {
  // cgroupfs has no symbolic links, so a tmpfs directory holding one is
  // bind-mounted over a cgroup directory in a private mount namespace of a
  // child process, as an attacker with mount rights could arrange.
  test::Sandbox sandbox;
  std::string host = parent_->make_child("linkhost");
  std::string outside = sandbox.path(cgroup_scope_name(id_));
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  std::string links = sandbox.path("links");
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  // The link bears the session's own scope name, so the recorded path looks right as text. Only
  // following it shows that it ends outside the cgroup root.
  ASSERT_EQ(::symlink(outside.c_str(), (links + "/" + cgroup_scope_name(id_)).c_str()), 0);
  std::string recorded = host + "/" + cgroup_scope_name(id_);

  int pipe_fds[2];
  // The child reports through this pipe, because a failed expectation in the forked process would
  // not reach the parent's test result.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // The mounts are made private before the bind mount, so that it does not spread to the
    // parent's namespace. It goes away with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(links.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // The child cannot skip the test itself, so it sends a text with a prefix that the parent
      // turns into a skip.
      report = "skip: cannot bind-mount in a private mount namespace";
    } else {
      // The identity is taken again in the child. Unsharing gave it another mount namespace, and
      // the fixture's identity would be refused before the path was looked at.
      auto identity = current_cgroup_identity(roots_);
      if (!identity) {
        report = identity.error().to_string();
      } else {
        auto r = validate_recorded_cgroup(roots_, id_, recorded, *identity);
        report = r ? std::string("accepted") : r.error().to_string();
      }
    }
    (void)write_all(pipe_fds[1], report);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // This reads until the last write end is closed, which is why the parent closes its own copy
  // first. Reading before waitpid also means that the child cannot block on a full pipe.
  std::string report = *read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, cat("recorded cgroup for session ", id_.to_string(), " escaped the cgroup root: ", outside));
}

TEST(CgroupRootSeam, DefaultsToTheSystemRootAndTakesTheTestVariableOnlyInATestBuild) {
  test::Sandbox sandbox;
  EXPECT_EQ(program_process_roots().cgroup_root, "/sys/fs/cgroup");
  // The variable is set after the first call, so the test build must look at it on each call; a
  // value kept from the first call would fail below.
  sandbox.set_env("VORSA_TEST_CGROUP_ROOT", "/elsewhere");
#if defined(VORSA_TEST_SEAMS) && VORSA_TEST_SEAMS
  EXPECT_EQ(program_process_roots().cgroup_root, "/elsewhere");
#else
  EXPECT_EQ(program_process_roots().cgroup_root, "/sys/fs/cgroup");
#endif
  // A root set in the value is the one the code looks at.
  ProcessRoots roots;
  roots.cgroup_root = "/set/directly";
  auto id = current_cgroup_identity(roots);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), "open cgroup-v2 root: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorsa
