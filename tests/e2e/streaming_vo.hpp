// `vo` run as a long-lived stream (watch, transcript --follow): its
// standard output on a pipe read line by line, its standard error in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

// Starts a child process with its output redirected, then lets a test wait on what the child
// writes. The constructor spawns it at once, and the parent keeps only the pipe's read end. No
// thread reads in the background: the waiting methods and lines() call pump(), which drains the
// pipe into partial_ and moves complete lines to lines_. A child that writes much between such
// calls can therefore block on a full pipe.
extern char** environ;

namespace vorsa::test {

class StreamingVo {
 public:
  StreamingVo(Sandbox& sandbox, const std::vector<std::string>& args)
      : err_path_(sandbox.path(cat("vo.", ++count_, ".err"))) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting its own read end, which would stop
    // close_reader() from breaking the pipe. The dup2 copy on descriptor 1 does not carry the
    // flag.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = UniqueFd(fds[0]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the default is restored explicitly for the
    // child.
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv{VO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    // These pointers lead into argv's strings, so argv must stay unchanged until the spawn.
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, VO_BIN, &actions, &attr, cargs.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    child_ = Child(pid);
  }

  // Waits until a line satisfies `pred`; that line.
  std::optional<nlohmann::json> wait_json(const std::function<bool(const nlohmann::json&)>& pred) {
    std::optional<nlohmann::json> found;
    wait_until([&] {
      pump();
      // checked_ persists between calls: a line passed over or matched is not offered to a later
      // predicate.
      for (; checked_ < lines_.size(); ++checked_) {
        // With exceptions off, a line that isn't JSON comes back discarded and is skipped.
        auto j = nlohmann::json::parse(lines_[checked_], nullptr, false);
        if (!j.is_discarded() && pred(j)) {
          found = j;
          ++checked_;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until `n` lines have come.
  bool wait_lines(size_t n) {
    return wait_until([&] {
      pump();
      return lines_.size() >= n;
    });
  }
  const std::vector<std::string>& lines() {
    pump();
    return lines_;
  }
  // Waits until the process sleeps between polls (so a watch has taken its
  // start-up snapshot).
  bool wait_sleeping() {
    const std::string wchan = cat("/proc/", child_.pid(), "/wchan");
    return wait_until([&] { return read_text_file(wchan).value_or("").find("nanosleep") != std::string::npos; });
  }
  // Lines already collected stay readable; pump() does nothing from here on.
  void close_reader() { read_fd_.reset(); }
  std::optional<int> wait_exit() { return child_.wait(); }
  std::string err() const { return read_text_file(err_path_).value_or(""); }

 private:
  void pump() {
    if (!read_fd_) return;
    char buf[4096];
    // End of file gives 0 and an empty non-blocking pipe gives -1; either ends the loop.
    ssize_t n;
    while ((n = ::read(read_fd_.get(), buf, sizeof buf)) > 0) partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // With "ab\ncd" buffered, "ab" becomes a line and "cd" waits for its newline.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  static inline int count_ = 0;
  std::string err_path_;
  UniqueFd read_fd_;
  Child child_;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t checked_ = 0;
};

// The process ended by exiting with `code` (not by a signal).
inline void expect_exit_status(std::optional<int> status, int code) {
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), code);
}

}  // namespace vorsa::test
