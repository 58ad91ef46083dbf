#include "worker/workload.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/path.hpp"

extern char** environ;

namespace vorsa {

namespace {

// Sets or replaces NAME=value, keeping the entry's place when it existed.
void set_var(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

void unset_var(std::vector<std::string>& env, const std::string& name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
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
  std::vector<std::string> env = base;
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
  for (const auto& name : record.env_unset) unset_var(env, name);
  return env;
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
      for (auto& e : env) explicit_bzero(e.data(), e.size());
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
