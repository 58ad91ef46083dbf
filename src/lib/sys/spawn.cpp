#include "lib/sys/spawn.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "lib/sys/pidfd.hpp"
#include "lib/sys/thread.hpp"

extern char** environ;

namespace vorsa {

namespace {

// The steps of the child, as reported back through the status pipe.
enum class Step : int { streams, directory, signals, session, terminal, cgroup, descriptors, exec };

struct StepFailure {
  Step step;
  int err;
};

std::string step_name(Step step, const SpawnPlan& plan) {
  switch (step) {
    case Step::streams:
      return "redirect standard streams";
    case Step::directory:
      return cat("change directory to ", plan.cwd);
    case Step::signals:
      return "reset signal dispositions and mask";
    case Step::session:
      return "start a new session";
    case Step::terminal:
      return "take the controlling terminal";
    case Step::cgroup:
      return "join the cgroup";
    case Step::descriptors:
      return "close inherited descriptors";
    case Step::exec:
      break;
  }
  return cat("execute ", plan.program);
}

// Everything the child looks at, resolved before the clone.
struct ChildSteps {
  int streams[3];   // the descriptor for each standard stream, or -1 to leave it
  const char* cwd;  // or null
  sigset_t mask;
  bool new_session;
  int terminal;
  int cgroup_procs;
  bool close_inherited;
  char* const* argv;
  char* const* envp;
  char* const* paths;  // the exec candidates, null-terminated
  int status_pipe;
};

// The kernel's own layout of a signal action (asm-generic, with the
// restorer both x86-64 and arm64 have).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// A signal the C library keeps for itself (its sigaction refuses them)
// that arrived ignored -- glibc's posix_spawn leaves them so in the
// processes it starts -- is set back to its default through the kernel
// directly. One that has the library's handler is left alone.
int reset_reserved_signal(int sig) {
  KernelSigaction current{};
  if (::syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(uint64_t)) != 0) return errno;
  if (current.handler != SIG_IGN) return 0;
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  if (::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t)) != 0) return errno;
  return 0;
}

// Default dispositions for every signal, then `mask`; 0 or the errno of
// the failed call. Async-signal-safe.
int reset_signals(const sigset_t& mask) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
    if (errno != EINVAL) return errno;
    if (int err = reset_reserved_signal(sig); err != 0) return err;
  }
  if (::sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return errno;
  return 0;
}

// execvp's rules over the candidates: a candidate that is missing or not
// a directory path moves on, a refused one is remembered, anything else
// ends the search. Returns only on failure, with the errno to report.
// Async-signal-safe.
int exec_candidates(char* const* paths, char* const* argv, char* const* envp) {
  int err = ENOENT;
  bool refused = false;
  for (char* const* path = paths; *path; ++path) {
    ::execve(*path, argv, envp);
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
        return errno;
    }
    err = errno;
  }
  return refused ? EACCES : err;
}

// Writes the failed step and its errno to the status pipe and leaves.
// Async-signal-safe.
[[noreturn]] void child_fail(const ChildSteps& c, Step step, int err) {
  StepFailure failure{step, err};
  ssize_t n = ::write(c.status_pipe, &failure, sizeof failure);
  // Unread: a child that cannot tell which step failed still exits with
  // 127, and the parent reports the spawn as failed from that.
  (void)n;
  ::_exit(127);
}

// Points `target` at `fd`, clearing close-on-exec even when the two are
// already the same descriptor. Async-signal-safe.
bool redirect(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child between clone and exec: only async-signal-safe calls,
// no allocation (another thread of the parent may have held the allocator's
// lock at the clone).
[[noreturn]] void run_child(const ChildSteps& c) {
  for (int target = 0; target <= 2; ++target) {
    if (c.streams[target] >= 0 && !redirect(c.streams[target], target)) child_fail(c, Step::streams, errno);
  }
  if (c.cwd && ::chdir(c.cwd) != 0) child_fail(c, Step::directory, errno);

  if (int err = reset_signals(c.mask); err != 0) child_fail(c, Step::signals, err);

  if (c.new_session && ::setsid() < 0) child_fail(c, Step::session, errno);
  if (c.terminal >= 0) {
    if (::ioctl(c.terminal, TIOCSCTTY, 0) != 0) child_fail(c, Step::terminal, errno);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(c.terminal, fd) != fd) child_fail(c, Step::terminal, errno);
    }
    if (c.terminal > 2 && ::close(c.terminal) != 0) child_fail(c, Step::terminal, errno);
    // Only makes explicit what acquiring the terminal did already (a new
    // session leader's group becomes its foreground group): a failure
    // changes nothing.
    (void)::tcsetpgrp(0, ::getpid());
  }
  if (c.cgroup_procs >= 0) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* at = end;
    for (unsigned v = static_cast<unsigned>(::getpid()); at == end || v != 0; v /= 10) {
      *--at = static_cast<char>('0' + v % 10);
    }
    size_t len = static_cast<size_t>(end - at);
    ssize_t n = ::write(c.cgroup_procs, at, len);
    if (n < 0) child_fail(c, Step::cgroup, errno);
    if (static_cast<size_t>(n) != len) child_fail(c, Step::cgroup, EIO);
    if (::close(c.cgroup_procs) != 0) child_fail(c, Step::cgroup, errno);
  }

  // Marking, not closing: the status pipe must stay open until the exec
  // itself closes it. A kernel without close_range leaves them as they are.
  if (c.close_inherited && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && errno != ENOSYS && errno != EINVAL) {
    child_fail(c, Step::descriptors, errno);
  }

  child_fail(c, Step::exec, exec_candidates(c.paths, c.argv, c.envp));
}

// Pointers into `strings` for an exec call, null-terminated. exec never
// writes through them.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The arrays of an exec call, built from a plan: argv (program, then
// arguments), the environment (this process's when the plan has none) and
// the candidates (the program alone when there are none). They point into
// the plan and into `words`, so the plan must outlive them.
struct ExecArrays {
  explicit ExecArrays(const SpawnPlan& plan) {
    words.reserve(plan.args.size() + 1);
    words.push_back(plan.program);
    words.insert(words.end(), plan.args.begin(), plan.args.end());
    argv = pointers(words);
    if (plan.env) env = pointers(*plan.env);
    paths = plan.candidates.empty() ? std::vector<char*>{argv[0], nullptr} : pointers(plan.candidates);
  }
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;

  char* const* envp() const { return env.empty() ? environ : env.data(); }

  std::vector<std::string> words;
  std::vector<char*> argv, env, paths;
};

// What the child does between the clone and the exec, all of it prepared
// here: the child only reads it. `null_fd` is /dev/null and `out_write`
// the output pipe's end, where the plan asks for them.
ChildSteps child_steps(const SpawnPlan& plan, const ExecArrays& exec, int null_fd, int out_write, int status_write) {
  const Stdio modes[3] = {plan.stdin_mode, plan.stdout_mode, plan.stderr_mode};
  ChildSteps steps{};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::inherit:
        steps.streams[i] = -1;
        break;
      case Stdio::null:
        steps.streams[i] = null_fd;
        break;
      case Stdio::pipe:
        steps.streams[i] = out_write;
        break;
      case Stdio::fd:
        steps.streams[i] = plan.fds[static_cast<size_t>(i)];
        break;
    }
  }
  steps.cwd = plan.cwd.empty() ? nullptr : plan.cwd.c_str();
  sigemptyset(&steps.mask);
  for (int sig : plan.blocked_signals) sigaddset(&steps.mask, sig);
  steps.new_session = plan.new_session;
  steps.terminal = plan.terminal;
  steps.cgroup_procs = plan.cgroup_procs;
  steps.close_inherited = plan.close_inherited;
  steps.argv = exec.argv.data();
  steps.envp = exec.envp();
  steps.paths = exec.paths.data();
  steps.status_pipe = status_write;
  return steps;
}

}  // namespace

Result<Child> Child::spawn(const SpawnPlan& plan) {
  if (plan.stdin_mode == Stdio::pipe || plan.stderr_mode == Stdio::pipe) {
    return Error("only standard output can be piped", ErrorKind::invalid_input);
  }
  // Everything the child needs is built before the clone.
  const ExecArrays exec(plan);

  const Stdio modes[3] = {plan.stdin_mode, plan.stdout_mode, plan.stderr_mode};
  UniqueFd null_fd;
  for (Stdio mode : modes) {
    if (mode == Stdio::null && !null_fd) null_fd = TRY(open_file("/dev/null", O_RDWR).context("open /dev/null"));
  }
  UniqueFd out_read, out_write;
  if (plan.stdout_mode == Stdio::pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::last_os("create output pipe");
    out_read.reset(p[0]);
    out_write.reset(p[1]);
  }
  int e[2];
  if (::pipe2(e, O_CLOEXEC) != 0) return Error::last_os("create exec status pipe");
  UniqueFd status_read(e[0]), status_write(e[1]);

  const ChildSteps steps = child_steps(plan, exec, null_fd.get(), out_write.get(), status_write.get());

  int pidfd = -1;
  long rc = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr);
  if (rc < 0) return Error::last_os("clone child process");
  if (rc == 0) run_child(steps);

  Child child;
  child.pid_ = static_cast<pid_t>(rc);
  child.pidfd_.reset(pidfd);
  child.stdout_ = std::move(out_read);
  status_write.reset();
  out_write.reset();

  StepFailure failure{};
  for (;;) {
    ssize_t n = ::read(status_read.get(), &failure, sizeof failure);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof failure)) {
      // A step failed; the child has exited (or is about to) with 127. The
      // step's failure is the report: a failed wait adds nothing to it.
      (void)child.wait();
      return Error::os(failure.err).context(step_name(failure.step, plan));
    }
    break;  // end of file: the exec succeeded and closed the pipe
  }
  return child;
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

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> edited_environment(const std::map<std::string, std::string>& set,
                                            const std::vector<std::string>& unset) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  std::map<std::string, size_t, std::less<>> at;  // name -> index in env
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto [it, fresh] = at.emplace(std::string(name_of(entry)), env.size());
    if (fresh) env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry = cat(name, "=", value);
    if (auto it = at.find(name); it != at.end()) {
      env[it->second] = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& entry : env) {
    const std::string_view name = name_of(entry);
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) out.push_back(std::move(entry));
  }
  return out;
}

Status exec_in_place(const SpawnPlan& plan) {
  const ExecArrays exec(plan);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) return Error::os(errno);
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : plan.blocked_signals) sigaddset(&mask, sig);
  if (int err = reset_signals(mask); err != 0) return Error::os(err);
  return Error::os(exec_candidates(exec.paths.data(), exec.argv.data(), exec.envp()));
}

Status Child::kill(int sig) {
  if (status_) return Error("process already reaped", ErrorKind::invalid_input);
  return pidfd_send_signal(pidfd_.get(), sig);
}

Result<std::optional<int>> Child::wait_impl(bool block) {
  if (status_) return status_;
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (info.si_pid == 0) return std::optional<int>();
    int status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0)
                                            : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    status_ = status;
    return status_;
  }
}

Result<std::optional<int>> Child::try_wait() { return wait_impl(false); }

Result<int> Child::wait() {
  auto st = TRY(wait_impl(true));
  return *st;
}

void kill_and_reap_in_background(Child child) {
  if (child.reaped()) return;
  // A child that ended meanwhile cannot be killed, and one that is being
  // discarded has nobody to tell of a failed wait: the wait reaps it
  // either way.
  (void)child.kill(SIGKILL);
  auto held = std::make_shared<Child>(std::move(child));
  if (auto reaper = start_thread("reaper", [held] { (void)held->wait(); })) {
    reaper->detach();
  } else {
    (void)held->wait();
  }
}

}  // namespace vorsa
