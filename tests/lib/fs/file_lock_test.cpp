/*
 * Checks an exclusive file lock between processes and within one. Forked children act as the other
 * processes and report through their exit status; where timing matters, parent and child signal
 * each other by creating files. Each test has its own sandbox, so no lock file is shared between
 * tests.
 */
#include "lib/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// A child that takes the lock, creates `ready`, and holds the lock until
// `release` appears.
test::Child holder(const std::string& lock, const std::string& ready, const std::string& release) {
  // `ready` is created only once the lock is held, so a parent that sees it can rely on
  // contention. Exit status 2 means the lock was not taken, 3 that `release` did not appear within
  // 60 seconds.
  return test::Child::fork([=] {
    auto l = FileLock::exclusive(lock, false);
    if (!l) return 2;
    ::close(::creat(ready.c_str(), 0600));
    return test::wait_until([&] { return test::exists(release); }, 60s) ? 0 : 3;
  });
}

TEST(FileLock, NonBlockingSeesAnotherProcessHoldingIt) {
  test::Sandbox sb;
  const std::string lock = sb.path("runtime/sessions/s/worker.lock");
  test::Child child = holder(lock, sb.path("ready"), sb.path("release"));
  ASSERT_TRUE(test::wait_until([&] { return test::exists(sb.path("ready")); }));

  auto busy = FileLock::exclusive(lock, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::would_block);
  EXPECT_TRUE(busy.error().is_os(EWOULDBLOCK));
  EXPECT_EQ(busy.error().to_string(), "lock " + lock + ": Resource temporarily unavailable (os error 11)");

  ::close(::creat(sb.path("release").c_str(), 0600));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The holder has exited, so its lock is gone and a non-blocking attempt succeeds.
  EXPECT_TRUE(FileLock::exclusive(lock, true));
}

TEST(FileLock, BlockingWaiterGetsTheLockWhenItIsDropped) {
  test::Sandbox sb;
  const std::string lock = sb.path("state/registry.lock");
  auto held = FileLock::exclusive(lock, false);
  ASSERT_TRUE(held);
  test::Child waiter = test::Child::fork([=] {
    auto l = FileLock::exclusive(lock, false);
    return l ? 0 : 1;
  });
  // The waiter cannot finish while the lock is held...
  EXPECT_FALSE(waiter.wait(50ms));
  { auto drop = std::move(*held); }
  // ...and does once it is dropped.
  auto status = waiter.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(FileLock, TwoLocksInOneProcessExcludeEachOther) {
  test::Sandbox sb;
  const std::string lock = sb.path("state/registry.lock");
  {
    auto a = FileLock::exclusive(lock, true);
    ASSERT_TRUE(a);
    // The second attempt is refused even within one process, which classic per-process fcntl
    // record locks would not do.
    EXPECT_FALSE(FileLock::exclusive(lock, true));
  }
  // Leaving the block destroyed `a` and released the lock.
  EXPECT_TRUE(FileLock::exclusive(lock, true));
  EXPECT_TRUE(test::exists(lock));  // never deleted
}

TEST(FileLock, CreatesPrivateParentAndLockFile) {
  test::Sandbox sb;
  const std::string lock = sb.path("new/dir/worker.lock");
  ASSERT_TRUE(FileLock::exclusive(lock, false));
  struct stat st;
  ASSERT_EQ(::stat(sb.path("new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The root path has no parent directory to create, so the call fails even in blocking mode.
  auto none = FileLock::exclusive("/", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "lock has no parent");
}

}  // namespace
}  // namespace vorsa
