/*
 * Runs real helper programs through command_output_until and checks what comes back: the output
 * with the wait status, or an error when the output is too long, the deadline passes or the
 * program cannot be started. The TrustedHelper tests build a small tree of directories and scripts
 * as root, put its paths into ProcessRoots::helper_dirs and check which candidate
 * trusted_system_helper picks, or why it refuses each one. Error texts are mostly compared in
 * full, so their wording is part of what is pinned down here. The last test covers the default
 * directory list and the environment variable that can replace it.
 */
#include "lib/process/helper_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>

#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "support/sandbox_processes.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// Spliced into the error texts below, after words such as "timed out waiting to", so it has to
// read as a verb phrase.
constexpr std::string_view kLabel = "query systemd scope";

SpawnPlan shell(const std::string& script) { return SpawnPlan{"/bin/sh", {"-c", script}}; }

TEST(HelperRun, CollectsOutputAndStatus) {
  // A non-zero exit is still a result and not an error. The status is the raw wait status, so 3
  // has to be taken out of it with WEXITSTATUS.
  auto out = command_output_until(shell("printf '/a.scope\\n'; exit 3"), kLabel, Deadline::after(20s));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->output, "/a.scope\n");
  EXPECT_FALSE(out->success());
  EXPECT_EQ(WEXITSTATUS(out->status), 3);
}

TEST(HelperRun, AcceptsExactly64KiBAndRefusesMore) {
  auto exact = command_output_until(shell("head -c 65536 /dev/zero"), kLabel, Deadline::after(20s));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->output.size(), 65536u);
  for (const char* size : {"65537", "70000"}) {
    // With exec the shell becomes head, so the process that was spawned is itself the one that
    // writes too much, with no shell in between. 65537 is one byte past the limit.
    auto over = command_output_until(shell(cat("exec head -c ", size, " /dev/zero")), kLabel, Deadline::after(20s));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "output from query systemd scope exceeds 64 KiB");
  }
  // The helpers that overran were killed and reaped.
  EXPECT_TRUE(test::wait_until([] { return !test::has_children(); }));
}

TEST(HelperRun, KillsAHelperThatNeverAnswersWithinItsBound) {
  auto out = command_output_until(SpawnPlan{"/bin/sleep", {"1000"}}, kLabel, Deadline::after(200ms));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "timed out waiting to query systemd scope");
  EXPECT_EQ(out.error().kind(), ErrorKind::timed_out);
  EXPECT_TRUE(test::wait_until([] { return !test::has_children(); }));

  // A deadline of 0s has passed before the helper could run, and the error says "before" where the
  // one above says "waiting to".
  auto late = command_output_until(SpawnPlan{"/bin/true", {}}, kLabel, Deadline::after(0s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timed out before query systemd scope");

  auto missing = command_output_until(SpawnPlan{"/nonexistent/helper", {}}, kLabel, Deadline::after(20s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), "spawn helper to query systemd scope");
}

// A helper tree under /run, whose ancestors are root-owned and not
// writable by others; removed at the end.
class TrustedHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves root_ empty, and TearDown still runs, which is why it tests root_ before
    // removing anything.
    if (::geteuid() != 0) GTEST_SKIP() << "the trust checks need root-owned files";
    char tmpl[] = "/run/vorsa-helper-test.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    // mkdtemp makes the directory with mode 0700; the tests want the 0755 of an ordinary system
    // directory.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::string make_dir(const std::string& rel, mode_t mode) {
    std::string d = root_ + "/" + rel;
    EXPECT_EQ(::mkdir(d.c_str(), mode), 0);
    // mkdir filters the mode through the umask: with 022, a 0775 directory would come out as 0755
    // and no longer be group-writable. chmod sets the exact mode.
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    return d;
  }
  std::string make_program(const std::string& dir, const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string p = dir + "/" + name;
    auto fd = open_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fd && write_all(fd->get(), "#!/bin/sh\nexit 0\n"));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p;
  }

  std::string root_;
};

TEST_F(TrustedHelper, RefusesNamesThatAreNotBare) {
  for (const char* name : {"", "bin/sleep", "/usr/bin/sleep"}) {
    // The name is refused before any directory matters, so default roots will do.
    auto r = trusted_system_helper(ProcessRoots{}, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), cat("invalid system helper name \"", name, "\""));
  }
}

TEST_F(TrustedHelper, FollowsALinkToATrustedProgramAndListsEveryRefusal) {
  std::string writable = make_dir("writable", 0775);
  std::string good = make_dir("good", 0755);
  std::string linked = make_dir("linked", 0755);
  make_program(writable, "helper", 0755);
  std::string target = make_program(good, "real-helper", 0755);
  ASSERT_EQ(::symlink(target.c_str(), (linked + "/helper").c_str()), 0);

  ProcessRoots roots;
  // The first two entries are refused, one for its group-writable mode 0775 and one for being
  // relative, and the search goes on to the third.
  roots.helper_dirs = {writable, "relative/dir", linked};
  auto found = trusted_system_helper(roots, "helper");
  ASSERT_TRUE(found) << found.error().to_string();
  // The result is the resolved program and not the link it was found through.
  EXPECT_EQ(*found, target);

  // Without the good candidate, the error lists each refusal in order.
  std::string not_executable = make_dir("noexec", 0755);
  make_program(not_executable, "helper", 0644);
  std::string foreign = make_dir("foreign", 0755);
  // Mode and directory are both acceptable here, so the owner alone causes the refusal.
  make_program(foreign, "helper", 0755, 65534);
  std::string missing = root_ + "/missing";
  roots.helper_dirs = {writable, "relative/dir", not_executable, foreign, missing};
  auto refused = trusted_system_helper(roots, "helper");
  ASSERT_FALSE(refused);
  // Each refusal reads "candidate path: reason", joined by "; " in the order of helper_dirs. The
  // second "helper" in "helper helper" is the name that was looked up.
  EXPECT_EQ(refused.error().to_string(),
            cat("no trusted absolute helper helper was found; ",                             //
                writable, "/helper: untrusted helper directory ", writable,                  //
                " (must be root-owned and not group/world writable); ",                      //
                "relative/dir/helper: helper path is not absolute: relative/dir/helper; ",   //
                not_executable, "/helper: untrusted helper executable ", not_executable,     //
                "/helper (must be root-owned, executable, and not group/world writable); ",  //
                foreign, "/helper: untrusted helper executable ", foreign,                   //
                "/helper (must be root-owned, executable, and not group/world writable); ",  //
                missing, "/helper: resolve helper executable ", missing,                     //
                "/helper: No such file or directory (os error 2)"));
}

TEST_F(TrustedHelper, RefusesAProgramBelowAStickyWorldWritableDirectory) {
  test::Sandbox sandbox;  // under /tmp, mode 1777
  std::string dir = sandbox.path("bin");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The program and its own directory would pass, so the refusal can only come from an ancestor:
  // every directory up to the root counts.
  make_program(dir, "helper", 0755);
  ProcessRoots roots;
  roots.helper_dirs = {dir};
  auto r = trusted_system_helper(roots, "helper");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("untrusted helper directory /tmp (must be root-owned"), std::string::npos)
      << r.error().to_string();
}

TEST(HelperDirsSeam, DefaultsToTheSystemDirectoriesAndTakesTheTestVariableOnlyInATestBuild) {
  test::Sandbox sandbox;
  const std::vector<std::string> system{"/usr/bin", "/bin", "/usr/local/bin", "/run/current-system/sw/bin"};
  EXPECT_EQ(program_process_roots().helper_dirs, system);
  sandbox.set_env("VORSA_TEST_HELPER_DIRS", "/a::/b");
#if defined(VORSA_TEST_SEAMS) && VORSA_TEST_SEAMS
  // The variable replaces the default list. It is split at colons and empty pieces are dropped, so
  // "/a::/b" gives two directories.
  EXPECT_EQ(program_process_roots().helper_dirs, (std::vector<std::string>{"/a", "/b"}));
#else
  EXPECT_EQ(program_process_roots().helper_dirs, system);
#endif
}

}  // namespace
}  // namespace vorsa
