// Test helpers shared by every suite: a private temporary tree with the
// environment pointed at it, a polling wait, and child processes that are
// always ended and reaped.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorsa::test {

using namespace std::chrono_literals;

// A fresh /tmp/vt.XXXXXX tree (short, so socket paths stay far below the
// 108-byte limit) holding runtime/, state/, home/ and config/. While it
// lives, VORSA_RUNTIME_DIR, VORSA_STATE_DIR, HOME and VORSA_CONFIG point
// into it and the variables that would reach the user's real files
// (XDG_*, the session identity, agent homes) are unset. The destructor
// restores the environment and removes the tree, except when the running
// test failed or keep() was called: then the tree stays for reading.
//
// Run from inside a session (a `vo` shell), a test's ancestors still hold
// that session's VORSA_SESSION_ID -- this process's own too, as
// /proc/<pid>/environ shows it from the exec, whatever is unset since. What
// keeps the test and every process it starts out of that session is the
// fresh state root: an ancestor's session counts only under the state root
// of the one who asks (discover_session_id). So a test names a session of
// its own only by setting VORSA_SESSION_ID, or through a process it started
// with the sandbox's roots.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string runtime_dir() const { return root_ + "/runtime"; }
  std::string state_dir() const { return root_ + "/state"; }
  std::string home() const { return root_ + "/home"; }
  std::string config_file() const { return root_ + "/config/config.toml"; }
  // root()/rel
  std::string path(std::string_view rel) const;

  // Sets or unsets one variable for the sandbox's lifetime.
  void set_env(const std::string& name, std::optional<std::string> value);
  void keep() { keep_ = true; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first value seen
  bool keep_ = false;
};

// Creates or truncates `path` with exactly `bytes` and the mode `mode`
// (set explicitly, whatever the umask); a failure fails the running test.
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Whether anything (a dangling link included) is at `path`.
bool exists(const std::string& path);

// Polls `pred` (every few milliseconds, backing off to 20 ms) until it holds
// or `timeout` passes; returns its last value. Give generous timeouts: a
// test may wait long on a loaded machine but must never fail for speed.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);

// A child process owned by the test. The destructor kills it (SIGKILL) and
// reaps it if it is still there.
class Child {
 public:
  // Runs `fn` in a forked child, which exits with its return value.
  static Child fork(const std::function<int()>& fn);
  // Runs a program (PATH searched when argv[0] has no "/").
  static Child spawn(const std::vector<std::string>& argv);

  Child() = default;
  // Takes ownership of an already started child.
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended within `timeout`; none otherwise.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);
  void kill(int sig);

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;        // raw wait status; -1 when it timed out (the child was killed)
  std::string out;        // standard output
  std::string err;        // standard error
  int exit_code() const;  // WEXITSTATUS, or -1 when it did not exit normally
};

// Runs a program to completion with `input` on its standard input, collecting
// both output streams; killed after `timeout`.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              std::chrono::milliseconds timeout = 60s);

}  // namespace vorsa::test
