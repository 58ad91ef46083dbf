// The accept loop in a forked child standing in for a worker (it owns the
// record's worker_pid), and socket recovery called directly.
#include "worker/accept_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "lib/base/json.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "support/sanitizers.hpp"
#include "worker/worker_fixture.hpp"

namespace vorsa {
namespace {

// Drives the accept loop over real Unix sockets, with the test process as the client. A forked
// child writes a record with its own pid, binds the endpoint, applies a limit if the test gives
// one and enters the loop; its messages go to a log file that the parent reads. A test has to wait
// for the greeting before it disturbs the socket, since the fork returns before the child is
// ready. The recovery tests fork nothing, so there the record must carry the test process's own
// pid.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// What the peer sends before it closes ("" at once on a closed connection);
// none when nothing arrives within the time-out.
std::optional<std::string> read_reply(int fd, int timeout_ms = 20000) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time-out applies to each wait, not to the whole reply. If it passes after some bytes
    // have come, those are returned instead of none.
    if (::poll(&p, 1, timeout_ms) <= 0) return out.empty() ? std::nullopt : std::optional(out);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The server holds the connection open after its greeting, so waiting for the end here would
    // use up the whole time-out.
    if (out == "hi") return out;
  }
}

// A log that cannot be read, for instance because the child has not created it yet, counts as
// empty, so callers can keep polling it.
std::string read_log(const std::string& path) {
  auto text = read_text_file(path);
  return text ? *text : std::string();
}

// A session directory with its record naming the calling process as worker.
struct LoopFixture {
  // Declared first because members are initialized in order and the log path is taken from the
  // sandbox.
  test::Sandbox sandbox;
  Paths paths = test::sandbox_paths();
  Uuid id = Uuid::new_v4();
  std::string log = sandbox.path("worker.log");

  // The counter belongs to the caller and must outlive the use of the context. The session counts
  // as ending once a file named "ending" exists, which a test can create from outside.
  AcceptLoopContext context(std::atomic<uint64_t>* live) {
    AcceptLoopContext c;
    c.paths = paths;
    c.socket_path = paths.socket(id);
    c.record_path = paths.record(id);
    c.runtime_session_dir = paths.runtime_session(id);
    c.live_connections = live;
    c.session_ending = [ending = sandbox.path("ending")] { return test::exists(ending); };
    // Greets, then holds the connection until the peer closes it.
    c.serve = [](UniqueFd conn) {
      (void)send_all(conn.get(), "hi");
      // The read returns 0 once the client closes, so a connection takes up a slot for as long as
      // the test holds its descriptor.
      char b;
      while (::read(conn.get(), &b, 1) > 0) {
      }
    };
    return c;
  }

  // The pid is a parameter so that a test can also name a process other than the worker.
  void write_own_record(uint32_t pid) {
    SessionRecord r = test::starting_record(paths, id, {"/bin/true"});
    r.worker_pid = pid;
    test::write_record(paths, r);
  }

  ControlEndpoint bind_endpoint() {
    // The order matters: the directory must exist before the lock file, and each identity can be
    // read only once its file is there. The lock moves into the endpoint and stays with the
    // listener.
    ControlEndpoint e;
    EXPECT_TRUE(ensure_private_dir(paths.runtime_session(id)));
    auto lock = FileLock::exclusive(paths.worker_lock(id), true);
    EXPECT_TRUE(lock);
    e.lock.emplace(std::move(*lock));
    e.lock_identity = *trusted_lock_identity(paths.worker_lock(id));
    e.listener = bind_control_listener(paths.socket(id)).value();
    EXPECT_TRUE(secure_control_socket(paths.socket(id)));
    e.socket_identity = *trusted_socket_identity(paths.socket(id));
    return e;
  }

  // The child writes its own record, binds and serves; its standard error
  // goes to `log`.
  test::Child start_worker(std::function<void()> before_loop = {}) {
    return test::Child::fork([this, before_loop] {
      int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(logfd, 2);
      // The pid has to be read in the child; taken before the fork it would name the test process,
      // and recovery would refuse the record.
      write_own_record(static_cast<uint32_t>(::getpid()));
      static std::atomic<uint64_t> live{0};
      ControlEndpoint e = bind_endpoint();
      // Runs after the log, lock and listener are open, so a descriptor limit set here bears only
      // on what the loop opens later. It applies to the child alone.
      if (before_loop) before_loop();
      Error err = run_accept_loop(context(&live), std::move(e));
      std::string line = err.report();
      (void)write_all(2, line);
      return 1;
    });
  }

  // Makes a new connection each time and closes it on return, so a true result shows that the path
  // leads to a live listener which accepts and serves.
  bool serving() {
    UniqueFd c = connect_to(paths.socket(id));
    return c && read_reply(c.get()) == std::optional<std::string>("hi");
  }
};

TEST(AcceptLoop, RecoversARemovedSocketAndAWholeRemovedRuntimeDirectory) {
  LoopFixture f;
  test::Child worker = f.start_worker();
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));

  // The worker's listener stays open after the unlink, but no client can reach it by path.
  // Connecting works again only after a new socket is bound there.
  ASSERT_EQ(::unlink(f.paths.socket(f.id).c_str()), 0);
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));
  EXPECT_NE(read_log(f.log).find("vorsa worker: recovered control socket " + f.paths.socket(f.id) + "\n"),
            std::string::npos);

  std::filesystem::remove_all(f.paths.runtime_session(f.id));
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));
  // worker.lock is back and held again.
  auto lock = FileLock::exclusive(f.paths.worker_lock(f.id), true);
  // Removing the directory took the lock file with it, and a lock on the deleted file would not
  // stop anyone from locking a new one at that path. This attempt must therefore meet a lock on
  // the new file.
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ErrorKind::would_block);
}

TEST(AcceptLoop, RefusesToReplaceAnUntrustedPathAndKeepsTrying) {
  LoopFixture f;
  test::Child worker = f.start_worker();
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));
  const std::string sock = f.paths.socket(f.id);
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  ASSERT_TRUE(atomic_write_bytes(sock, "not a socket"));
  const std::string line =
      "vorsa worker: control socket recovery deferred: refusing to replace untrusted "
      "control socket path " +
      sock + "\n";
  // The same line has to appear twice: once for the refusal and again to show that the worker went
  // on trying.
  ASSERT_TRUE(test::wait_until([&] {
    std::string log = read_log(f.log);
    size_t first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  }));
  EXPECT_EQ(*read_text_file(sock), "not a socket");
}

TEST(AcceptLoop, TheConnectionBeyondTheLimitIsClosedAtOnce) {
  LoopFixture f;
  test::Child worker = f.start_worker([] {
    // Room for the 129 connections of this test and their threads.
    rlimit r{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &r);
  });
  std::vector<UniqueFd> held;
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));
  for (uint64_t i = 0; i < kMaxLiveConnections; ++i) {
    held.push_back(connect_to(f.paths.socket(f.id)));
    ASSERT_TRUE(held.back());
    // Reading each greeting before opening the next connection ensures that all of them are being
    // served when the extra one arrives.
    ASSERT_EQ(read_reply(held.back().get()), std::optional<std::string>("hi")) << i;
  }
  UniqueFd extra = connect_to(f.paths.socket(f.id));
  ASSERT_TRUE(extra);
  // An empty string means the peer closed the connection; a time-out would give none and fail the
  // check.
  EXPECT_EQ(read_reply(extra.get()), std::optional<std::string>(""));  // closed without a byte

  held.pop_back();  // one connection ends, its slot is freed
  ASSERT_TRUE(test::wait_until([&] { return f.serving(); }));
}

TEST(AcceptLoop, BacksOffOnDescriptorExhaustionAndStartsAgainAfterAnAccept) {
  // The sanitizer runtime opens descriptors of its own (its checks read
  // /proc/self/maps) and fails where this test leaves none to spare.
  if (test::kAddressSanitizer) GTEST_SKIP() << "needs a process without sanitizer runtime";
  LoopFixture f;
  test::Child worker = f.start_worker([] {
    // Exactly one more descriptor fits: one connection is served, the next
    // accept fails with EMFILE until that connection ends.
    int probe = ::dup(0);
    ::close(probe);
    // The limit is one above the highest descriptor number allowed. If dup returned 7, a limit of
    // 8 leaves 7 as the only free one.
    rlimit r{static_cast<rlim_t>(probe + 1), static_cast<rlim_t>(probe + 1)};
    ::setrlimit(RLIMIT_NOFILE, &r);
  });
  UniqueFd first;
  ASSERT_TRUE(test::wait_until([&] {
    // This connection is kept, unlike the one serving() makes, because it has to occupy the
    // worker's last descriptor.
    first = connect_to(f.paths.socket(f.id));
    return first && read_reply(first.get()) == std::optional<std::string>("hi");
  }));
  // Connecting succeeds although the worker cannot accept, as the kernel queues the connection on
  // the listener.
  UniqueFd second = connect_to(f.paths.socket(f.id));
  ASSERT_TRUE(second);
  const std::string prefix =
      "vorsa worker: transient control accept failure: Too many open files (os error 24); "
      "retrying in ";
  ASSERT_TRUE(test::wait_until([&] { return read_log(f.log).find(prefix + "1000ms\n") != std::string::npos; }));
  std::string log = read_log(f.log);
  size_t at = 0;
  // The delay doubles from 25 to 800, and the next step of 1600 is cut to 1000. Each search starts
  // at the previous match, so the order is checked too.
  for (const char* ms : {"25", "50", "100", "200", "400", "800", "1000"}) {
    at = log.find(prefix + ms + "ms\n", at);
    ASSERT_NE(at, std::string::npos) << ms << "\n" << log;
  }
  // Closing it ends the worker's side as well, which frees the descriptor for the second
  // connection still in the queue.
  first.reset();
  EXPECT_EQ(read_reply(second.get()), std::optional<std::string>("hi"));
  // Marks the end of the old output, because the first round already logged a 25ms line. The
  // second connection now holds the descriptor, so the third must fail with the delay back at its
  // start.
  size_t seen = read_log(f.log).size();
  UniqueFd third = connect_to(f.paths.socket(f.id));
  ASSERT_TRUE(
      test::wait_until([&] { return read_log(f.log).substr(seen).find(prefix + "25ms\n") != std::string::npos; }));
}

TEST(SocketRecovery, RefusesWhenTheRecordOrTheSessionSaysOtherwise) {
  LoopFixture f;
  std::atomic<uint64_t> live{0};
  ControlEndpoint e = f.bind_endpoint();
  ASSERT_EQ(::unlink(f.paths.socket(f.id).c_str()), 0);

  // A pid one higher than ours stands for a record that names another worker.
  f.write_own_record(static_cast<uint32_t>(::getpid()) + 1);
  auto other = recover_control_socket(f.context(&live), e.lock_identity);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "durable record does not identify this worker");

  ASSERT_TRUE(atomic_write_bytes(f.paths.record(f.id), "{"));
  auto unreadable = recover_control_socket(f.context(&live), e.lock_identity);
  ASSERT_FALSE(unreadable);
  // Only the outer message is compared, since the cause beneath it is the JSON reader's own text.
  EXPECT_EQ(unreadable.error().outermost(), "read durable record for recovery");

  // Once the session's end has begun, nothing is re-created.
  f.write_own_record(static_cast<uint32_t>(::getpid()));
  // The record names this process again, so the ending session is the only reason left to refuse.
  // The directory is removed to show that the refusal comes before anything is made.
  std::filesystem::remove_all(f.paths.runtime_session(f.id));
  ASSERT_TRUE(atomic_write_bytes(f.sandbox.path("ending"), ""));
  auto ending = recover_control_socket(f.context(&live), e.lock_identity);
  ASSERT_FALSE(ending);
  EXPECT_EQ(ending.error().to_string(), "session is ending");
  EXPECT_FALSE(test::exists(f.paths.runtime_session(f.id)));
}

TEST(SocketRecovery, AFailedBindIsReportedAsRebindOverTheSystemError) {
  LoopFixture f;
  std::atomic<uint64_t> live{0};
  f.write_own_record(static_cast<uint32_t>(::getpid()));
  ControlEndpoint e = f.bind_endpoint();
  AcceptLoopContext c = f.context(&live);
  // The name of 120 characters is valid for a file but exceeds the 108 bytes Linux gives a socket
  // address, so binding fails while the directory and lock are in order.
  c.socket_path = f.paths.runtime_session(f.id) + "/" + std::string(120, 's');  // too long for a socket address
  auto r = recover_control_socket(c, e.lock_identity);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "rebind " + c.socket_path + ": " + Error::os(ENAMETOOLONG).to_string());
}

TEST(SocketRecovery, KeepsTheHeldLockAndRebindsOverOurOwnDisplacedSocket) {
  LoopFixture f;
  std::atomic<uint64_t> live{0};
  f.write_own_record(static_cast<uint32_t>(::getpid()));
  ControlEndpoint e = f.bind_endpoint();
  auto r = recover_control_socket(f.context(&live), e.lock_identity);
  ASSERT_TRUE(r) << r.error().to_string();
  // The lock file is still the one whose identity was passed in, so no new lock is returned. The
  // socket is replaced even though it was in place, which is why its identity changes.
  EXPECT_FALSE(r->new_lock.has_value());
  EXPECT_EQ(r->lock_identity, e.lock_identity);
  EXPECT_NE(r->socket_identity, e.socket_identity);
  EXPECT_EQ(*trusted_socket_identity(f.paths.socket(f.id)), r->socket_identity);
}

}  // namespace
}  // namespace vorsa
