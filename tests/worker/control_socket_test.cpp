// Binding the control socket and the identity checks of the socket and
// lock files.
#include "worker/control_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// The mode passed to open is cut down by the umask, so the chmod after it gives the file exactly
// `mode`. A failed ASSERT here returns from this helper only; the calling test goes on.
void make_file(const std::string& p, mode_t mode) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(ControlSocket, BindsAPrivateSocketWhoseIdentityIsTrusted) {
  test::Sandbox sb;
  const std::string path = sb.path("runtime/control.sock");
  auto fd = bind_control_listener(path);
  ASSERT_TRUE(fd) << fd.error().to_string();
  // Bind leaves the socket's mode to the umask, so it must be made private before its identity is
  // asked for; a socket at 0644 is refused, as the next test shows.
  ASSERT_TRUE(secure_control_socket(path));
  auto id = trusted_socket_identity(path);
  ASSERT_TRUE(id) << id.error().to_string();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The identity must name the very file at the path, so it is compared with what lstat reports
  // there.
  EXPECT_EQ(id->inode, st.st_ino);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A second bind at a taken path fails with the path named.
  auto again = bind_control_listener(path);
  ASSERT_FALSE(again);
  // The outermost context names the step and the path, while is_os looks for the errno kept
  // beneath it.
  EXPECT_EQ(again.error().outermost(), "bind " + path);
  EXPECT_TRUE(again.error().is_os(EADDRINUSE));
}

TEST(ControlSocket, RefusesUntrustedSocketPaths) {
  test::Sandbox sb;
  const std::string sock = sb.path("runtime/control.sock");
  ASSERT_TRUE(bind_control_listener(sock));  // mode from the umask, not 0600
  // The listener was a temporary and is gone by now, but closing a Unix socket does not unlink its
  // path, so there is still a file to change.
  ASSERT_EQ(::chmod(sock.c_str(), 0644), 0);
  EXPECT_EQ(trusted_socket_identity(sock).error().to_string(), "control socket path is not a trusted private socket");
  const std::string file = sb.path("runtime/file");
  // The mode is the private one, so only the file's type can be the reason for the refusal.
  make_file(file, 0600);
  EXPECT_EQ(trusted_socket_identity(file).error().to_string(), "control socket path is not a trusted private socket");
  EXPECT_EQ(trusted_socket_identity(sb.path("runtime/none")).error().to_string(), "control socket path is missing");
}

TEST(ControlSocket, LockIdentityNeedsAPrivateRegularFile) {
  test::Sandbox sb;
  const std::string lock = sb.path("runtime/worker.lock");
  make_file(lock, 0600);
  EXPECT_TRUE(trusted_lock_identity(lock));
  // The same file passed at 0600, so the group's read bit alone makes the difference.
  ASSERT_EQ(::chmod(lock.c_str(), 0640), 0);
  EXPECT_EQ(trusted_lock_identity(lock).error().to_string(), "worker lock " + lock + " is not a trusted private file");
  const std::string link = sb.path("runtime/link.lock");
  // The target would pass the check by itself; the refusal shows that the link is judged and not
  // followed.
  make_file(sb.path("runtime/target"), 0600);
  ASSERT_EQ(::symlink(sb.path("runtime/target").c_str(), link.c_str()), 0);
  EXPECT_EQ(trusted_lock_identity(link).error().to_string(), "worker lock " + link + " is not a trusted private file");
  auto missing = trusted_lock_identity(sb.path("runtime/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "inspect worker lock " + sb.path("runtime/none"));
  EXPECT_TRUE(missing.error().is_os(ENOENT));
}

TEST(ControlSocket, StaleRemovalTakesFilesSocketsAndDanglingLinksButNotDirectories) {
  test::Sandbox sb;
  const std::string path = sb.path("runtime/control.sock");
  EXPECT_TRUE(remove_stale_control_socket(path));  // nothing there

  make_file(path, 0600);
  EXPECT_TRUE(remove_stale_control_socket(path));
  EXPECT_FALSE(test::exists(path));

  // The target was never made, so this link points at nothing and must still be cleared away for a
  // bind.
  ASSERT_EQ(::symlink(sb.path("runtime/gone").c_str(), path.c_str()), 0);
  EXPECT_TRUE(remove_stale_control_socket(path));
  EXPECT_FALSE(test::exists(path));

  const std::string target = sb.path("runtime/kept");
  make_file(target, 0600);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_TRUE(remove_stale_control_socket(path));
  EXPECT_FALSE(test::exists(path));
  EXPECT_TRUE(test::exists(target));  // the link went, never its target

  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto dir = remove_stale_control_socket(path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().outermost(), "remove stale control socket");
}

TEST(ControlSocket, APathTooLongForASocketIsRefusedBeforeAnythingIsCreated) {
  test::Sandbox sb;
  // On Linux a socket address has room for 108 bytes of path, so the 120-byte name is too long by
  // itself, however short the sandbox's root is.
  const std::string path = sb.path("runtime/" + std::string(120, 'x'));
  auto fd = bind_control_listener(path);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().is_os(ENAMETOOLONG));
  EXPECT_FALSE(test::exists(path));
}

}  // namespace
}  // namespace vorsa
