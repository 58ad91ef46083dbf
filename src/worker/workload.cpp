#include "worker/workload.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/path.hpp"
#include "worker/launch_environment.hpp"

extern char** environ;

namespace vorsa {

namespace {

bool names_var(const std::string& e, const std::string& name) {
  return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
}

// Sets or replaces NAME=value, keeping the entry's place when it existed.
// Values may be launch secrets: the entry is built in one buffer, a
// replaced entry is wiped first, and `env` has room reserved, so no buffer
// that held a value is freed unwiped.
void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return names_var(e, name); });
  if (it != env.end()) {
    zero_fill(*it);
    it->swap(entry);
  } else {
    env.push_back(std::move(entry));
  }
  zero_fill(entry);  // a moved-from short string keeps its bytes
}

const std::string* find_var(const std::vector<std::string>& env, const std::string& name, std::string& value) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
      return &value;
    }
  }
  return nullptr;
}

std::string own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Writes `err` to the status pipe and leaves. Async-signal-safe.
[[noreturn]] void child_fail(int pipe_fd, int err) {
  ssize_t n = ::write(pipe_fd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

struct ChildPlan {
  char* const* argv;
  char* const* envp;
  const std::vector<std::string>* candidates;
  const char* cwd;
  int null_fd;
  int master;
  int slave;
  int procs;
  int status_pipe;
  int highest_signal;
};

// Runs between clone and exec: only async-signal-safe calls and no
// allocation (another thread of the worker may hold the allocator's lock).
[[noreturn]] void run_child(const ChildPlan& p) {
  // Standard streams start on the null device; the terminal replaces them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(p.null_fd, fd) != fd) child_fail(p.status_pipe, errno);
  }
  if (::chdir(p.cwd) != 0) child_fail(p.status_pipe, errno);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig <= p.highest_signal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) != 0 && errno != EINVAL) child_fail(p.status_pipe, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(p.status_pipe, errno);
  if (::close(p.master) != 0) child_fail(p.status_pipe, errno);
  if (::setsid() < 0) child_fail(p.status_pipe, errno);
  if (::ioctl(p.slave, TIOCSCTTY, 0) != 0) child_fail(p.status_pipe, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(p.slave, fd) != fd) child_fail(p.status_pipe, errno);
  }
  if (p.slave > 2 && ::close(p.slave) != 0) child_fail(p.status_pipe, errno);
  (void)::tcsetpgrp(0, ::getpid());
  if (p.procs >= 0) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* at = end;
    for (unsigned v = static_cast<unsigned>(::getpid()); at == end || v != 0; v /= 10) *--at = static_cast<char>('0' + v % 10);
    size_t len = static_cast<size_t>(end - at);
    ssize_t n = ::write(p.procs, at, len);
    if (n < 0) child_fail(p.status_pipe, errno);
    if (static_cast<size_t>(n) != len) child_fail(p.status_pipe, EIO);
    if (::close(p.procs) != 0) child_fail(p.status_pipe, errno);
  }

  // The lookup in the workload's own PATH, with execvp's rules: a
  // candidate that is missing or not a directory path moves on, a refused
  // one is remembered, anything else ends the search.
  int err = ENOENT;
  bool refused = false;
  for (const auto& candidate : *p.candidates) {
    ::execve(candidate.c_str(), p.argv, p.envp);
    switch (errno) {
      case EACCES:
        refused = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        child_fail(p.status_pipe, errno);
    }
    err = errno;
  }
  child_fail(p.status_pipe, refused ? EACCES : err);
}

}  // namespace

std::vector<std::string> workload_environment(const SessionRecord& record, const LaunchEnvironment& launch,
                                              const std::vector<std::string>& base,
                                              const std::string& worker_executable) {
  // Room for every entry up front: a vector that grows moves short strings
  // by copying and frees the old storage with their bytes in it.
  std::vector<std::string> env;
  env.reserve(base.size() + launch.size() + 4);
  env.assign(base.begin(), base.end());
  std::string worker_path;
  const std::string* worker_path_value = find_var(base, "PATH", worker_path);
  for (const auto& [name, value] : launch) set_var(env, name, value);
  set_var(env, "VORSA_SESSION_ID", record.id.to_string());
  set_var(env, "VORSA_WORKSPACE", record.workspace);
  set_var(env, "VORSA_TAG", record.tag);
  if (!worker_executable.empty()) {
    if (auto dir = path_parent(worker_executable)) {
      set_var(env, "PATH", *dir + ":" + (worker_path_value ? *worker_path_value : std::string()));
    }
  }
  // Removals come last. The kept entries move into a vector of their own
  // and every string left behind is wiped (removed ones and moved-from
  // short ones alike).
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& e : env) {
    const bool removed = std::any_of(record.env_unset.begin(), record.env_unset.end(),
                                     [&](const std::string& name) { return names_var(e, name); });
    if (!removed) out.push_back(std::move(e));
    zero_fill(e);
  }
  return out;
}

std::vector<std::string> program_candidates(const std::string& program, const std::string* path) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view search = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> out;
  for (;;) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return out;
}

Result<Child> spawn_workload_process(const SessionRecord& record, const LaunchEnvironment& launch, int master,
                                     UniqueFd slave, UniqueFd cgroup_procs) {
  if (record.command.empty()) return Error("empty workload command", ErrorKind::invalid_input);

  // Everything the child uses is built here, before the clone.
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  std::vector<std::string> env = workload_environment(record, launch, base, own_executable());
  std::string path_value;
  const std::string* path = find_var(env, "PATH", path_value);
  std::vector<std::string> candidates = program_candidates(record.command[0], path);

  std::vector<std::string> args = record.command;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The launch variables may hold secrets: wipe our copies once the child
  // has its own.
  struct Wipe {
    std::vector<std::string>& env;
    ~Wipe() {
      for (auto& e : env) zero_fill(e);
    }
  } wipe{env};

  auto fail = [](Error e) { return std::move(e).context("spawn workload"); };
  auto null_fd = open_file("/dev/null", O_RDWR);
  if (!null_fd) return fail(std::move(null_fd).error());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::os(errno));
  UniqueFd status_read(p[0]), status_write(p[1]);

  ChildPlan plan{argv.data(), envp.data(), &candidates, record.cwd.c_str(), null_fd->get(), master,
                 slave.get(),  cgroup_procs.get(), status_write.get(), SIGRTMAX};
  int pidfd = -1;
  long rc = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr);
  if (rc < 0) return fail(Error::os(errno));
  if (rc == 0) run_child(plan);

  Child child = Child::adopt(static_cast<pid_t>(rc), UniqueFd(pidfd));
  status_write.reset();
  slave.reset();
  cgroup_procs.reset();
  int child_errno = 0;
  for (;;) {
    ssize_t n = ::read(status_read.get(), &child_errno, sizeof child_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      (void)child.wait();
      return fail(Error::os(child_errno));
    }
    break;  // end of file: the exec succeeded and closed the pipe
  }
  return child;
}

Result<Child> spawn_workload(const SessionRecord& record, const LaunchEnvironment& launch, int master,
                             UniqueFd slave, const Cgroup* cgroup) {
  if (record.command.empty()) return Error("empty workload command", ErrorKind::invalid_input);
  UniqueFd procs;
  if (cgroup) procs = TRY(cgroup->open_procs());
  Child child = TRY(spawn_workload_process(record, launch, master, std::move(slave), std::move(procs)));
  if (cgroup) TRY(cgroup->release_anchor());
  return child;
}

}  // namespace vorsa
