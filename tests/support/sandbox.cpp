/*
 * Gives a test a temporary directory tree with the environment pointed into it, and starts, feeds,
 * waits for and ends child processes. Sandbox records the earlier value of a variable before
 * changing it and puts it back when destroyed; programs started through Child or run() inherit the
 * changed environment. Child owns one pid, where -1 means there is nothing left to signal or reap.
 * run() connects a program's standard streams to pipes and hands them to drain(), which polls them
 * until both outputs end and then takes the exit status from Child::wait().
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "lib/session/log_engines.hpp"

extern char** environ;

namespace vorsa::test {

namespace {
// Variables that would let a test reach the user's own files or session.
const char* const kScrubbed[] = {
    "XDG_RUNTIME_DIR",
    "XDG_STATE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_CACHE_HOME",
    "VORSA_SESSION_ID",
    "VORSA_WORKSPACE",
    "VORSA_TAG",
    "VORSA_WORKER",
    // A test build's seams: a test that wants one sets it itself.
    "VORSA_TEST_SUBSCRIBER_MERGE_BYTES",
    "VORSA_TEST_CONTROL_TIMEOUT_MS",
    "VORSA_TEST_STREAM_WRITE_TIMEOUT_MS",
    "VORSA_TEST_START_HOLD",
};

// An unset variable gives none and a variable set to nothing gives an empty string, so put_env()
// can restore either state.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Children start with default dispositions for the signals a test process
// may ignore (run() ignores SIGPIPE so that feeding a dead child's stdin
// cannot kill the test).
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // An empty mask, because a blocked signal stays blocked across exec and the program would
    // otherwise inherit the caller's mask.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

// The pointers refer into the strings of `argv`, which must outlive the result and stay unchanged
// until the spawn. The final null ends the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/vt.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = tmpl;
  for (const char* sub : {"runtime", "state", "home", "config"}) {
    std::string p = root_ + "/" + sub;
    if (::mkdir(p.c_str(), 0700) != 0) {
      std::perror("mkdir");
      std::abort();
    }
  }
  set_env("VORSA_RUNTIME_DIR", runtime_dir());
  set_env("VORSA_STATE_DIR", state_dir());
  set_env("HOME", home());
  set_env("VORSA_CONFIG", config_file());
  for (const char* name : kScrubbed) set_env(name, std::nullopt);
  // And every engine's home variable: a test's agents write under its HOME.
  for (const LogEngine& engine : log_engines()) set_env(std::string(engine.home_variable), std::nullopt);
}

Sandbox::~Sandbox() {
  // The environment is restored before the check below, so this also happens when the tree is
  // kept.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_env(it->first, it->second);
  if (keep_ || ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "sandbox kept at %s\n", root_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // never follows symbolic links
}

std::string Sandbox::path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  bool seen = false;
  // Only the value from before the first change is saved: if HOME was /a and is set to /b and then
  // /c, the destructor still restores /a.
  for (const auto& [n, v] : saved_) seen = seen || n == name;
  if (!seen) saved_.emplace_back(name, get_env(name));
  put_env(name, value);
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "create " << path << ": " << std::strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // open() applies the umask to the mode and ignores the mode for a file that already exists, so
  // it is set again here.
  if (::fchmod(fd, mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  ::close(fd);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    // One last check after the deadline, because the condition may have come true during the
    // sleep.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Child Child::fork(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    int code = 127;
    try {
      code = fn();
    } catch (...) {
    }
    // _exit() runs no static destructors and unwinds no stack, so the child's copy of a Sandbox
    // does not delete the parent's tree. It does not flush stdio either, hence this call.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return Child(pid);
}

Child Child::spawn(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  pid_t pid = -1;
  SpawnAttr sa;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &sa.attr, args.data(), environ);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    return Child();
  }
  return Child(pid);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  bool done = wait_until(
      [&] {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return std::nullopt;
  // The pid is free for reuse once reaped, so it is forgotten here: neither the destructor nor
  // kill() can then hit an unrelated process. A second wait() returns none.
  pid_ = -1;
  return status;
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int RunResult::exit_code() const {
  // With exit(3) the raw status is 768 and the result is 3; death by SIGKILL gives raw status 9
  // and the result -1.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Feeds `input` to `in_fd` (closed at its end; -1 for none) and drains
// `out_fd` and `err_fd` together, so that no pipe fills up, until both end
// -- a terminal's side ends with EIO once no one holds the other -- then
// reaps the child.
RunResult drain(Child child, int out_fd, int err_fd, int in_fd, std::string_view input, const std::string& program,
                std::chrono::milliseconds timeout) {
  RunResult result;
  size_t written = 0;
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll() skips entries with a negative descriptor, so closed streams can keep their places.
    // revents starts at 0, so after EINTR the checks below do nothing and the loop goes round with
    // a new time left.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int n = ::poll(p, 3, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come with data still in the pipe, so the stream is closed only once read()
      // returns 0 or an error other than EINTR.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The descriptor is nonblocking, so a large input goes out in parts with reads in between. A
      // blocking write could deadlock with a child that is itself stuck writing output.
      ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) ::close(fd);
  }
  if (timed_out) {
    ADD_FAILURE() << program << " did not finish within " << timeout.count() << " ms";
    return result;  // the Child destructor kills and reaps it
  }
  // A child may close its outputs before it exits, so it gets the rest of the time plus one
  // second: with a timeout of 60 s and outputs closed after 2 s, up to 59 s. After that the status
  // stays -1.
  auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                               deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))) +
                           1000ms);
  result.status = status.value_or(-1);
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds timeout) {
  RunResult result;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  // The copies that dup2 makes at 0, 1 and 2 lack the close-on-exec flag, so the program keeps
  // just these three ends.
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = c_argv(argv);
  pid_t pid = -1;
  ::signal(SIGPIPE, SIG_IGN);
  SpawnAttr sa;
  // The child's ends are closed in this process right after the spawn; if an output's write end
  // stayed open here, drain() would never see that output end.
  int rc = ::posix_spawnp(&pid, args[0], &fa, &sa.attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  return drain(Child(pid), out[0], err[0], in[1], input, argv[0], timeout);
}

}  // namespace vorsa::test
