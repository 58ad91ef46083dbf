// The session commands run as the built `vo`, against records crafted in the
// sandbox's registry. A live worker is played by this test process (alive,
// no identity file contradicts it) or by a stand-in child with a published
// identity; a dead one by a reaped child's pid. What a worker would answer
// comes from a FakeWorker on the record's socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/fs/private_dir.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "support/fake_worker.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa::test {

// A closed end of a pipe for standard output, or one kept open with nothing
// written for standard input: what a client sees when its reader went away,
// or when its input never ends. /dev/full for a standard output whose every
// write fails.
struct Streams {
  enum class Out { unread, reader_gone, full_device };
  Out out = Out::unread;
  bool stdin_never_ends = false;
};

struct Outcome {
  int status = -1;  // raw wait status, -1 when it did not end in time
  std::string err;
  int exit_code() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs `vo` with the given standard streams; standard error is collected.
inline Outcome run_vo_with(const std::vector<std::string>& args, Streams streams) {
  int err[2], out[2], in[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  if (streams.out == Streams::Out::reader_gone) {
    ::close(out[0]);
    out[0] = -1;
  }
  std::vector<std::string> argv{VO_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  UniqueFd full;
  if (streams.out == Streams::Out::full_device) full = UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  Child child = Child::fork([&] {
    ::dup2(in[0], 0);
    ::dup2(full ? full.get() : out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(c[0], c.data());
    return 127;
  });
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!streams.stdin_never_ends) ::close(in[1]);
  Outcome o;
  // Standard error stays far below a pipe's capacity: read once it ended.
  if (auto st = child.wait()) o.status = *st;
  char buf[4096];
  ssize_t n;
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) o.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  if (out[0] >= 0) ::close(out[0]);
  if (streams.stdin_never_ends) ::close(in[1]);
  return o;
}

class SessionCommandTest : public PlacedSessionsTest {
 protected:
  RunResult vo(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), VO_BIN);
    return run(args, input);
  }
};

}  // namespace vorsa::test
