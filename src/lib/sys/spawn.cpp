#include "lib/sys/spawn.hpp"

#include "lib/sys/pidfd.hpp"
#include "lib/sys/thread.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vorsa {

namespace {

// Points `target` at `fd` in the child, clearing close-on-exec even when the
// two are already the same descriptor. Async-signal-safe.
bool redirect(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child between clone and exec: only async-signal-safe calls,
// no allocation (the parent may have been holding the allocator's lock).
[[noreturn]] void exec_child(const Command& command, char* const* argv, int null_fd, int out_fd, int err_pipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for the reserved signals
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  bool okay = true;
  if (command.stdin_mode == Stdio::null) okay = okay && redirect(null_fd, 0);
  if (command.stdout_mode == Stdio::null) okay = okay && redirect(null_fd, 1);
  if (command.stdout_mode == Stdio::pipe) okay = okay && redirect(out_fd, 1);
  if (command.stderr_mode == Stdio::null) okay = okay && redirect(null_fd, 2);
  if (okay) ::execv(command.program.c_str(), argv);
  int err = errno;
  ssize_t n = ::write(err_pipe, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  // Everything the child needs is built before the clone.
  std::vector<std::string> strings;
  strings.reserve(command.args.size() + 1);
  strings.push_back(command.program);
  for (const auto& a : command.args) strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  bool need_null = command.stdin_mode == Stdio::null || command.stdout_mode == Stdio::null ||
                   command.stderr_mode == Stdio::null;
  UniqueFd null_fd;
  if (need_null) null_fd = TRY(open_file("/dev/null", O_RDWR).context("open /dev/null"));
  if (command.stdin_mode == Stdio::pipe || command.stderr_mode == Stdio::pipe) {
    return Error("only standard output can be piped", ErrorKind::invalid_input);
  }
  UniqueFd out_read, out_write;
  if (command.stdout_mode == Stdio::pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Error::last_os("create output pipe");
    out_read.reset(p[0]);
    out_write.reset(p[1]);
  }
  int e[2];
  if (::pipe2(e, O_CLOEXEC) != 0) return Error::last_os("create exec status pipe");
  UniqueFd err_read(e[0]), err_write(e[1]);

  int pidfd = -1;
  long rc = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, nullptr);
  if (rc < 0) return Error::last_os("clone child process");
  if (rc == 0) exec_child(command, argv.data(), null_fd.get(), out_write.get(), err_write.get());

  Child child;
  child.pid_ = static_cast<pid_t>(rc);
  child.pidfd_.reset(pidfd);
  child.stdout_ = std::move(out_read);
  err_write.reset();
  out_write.reset();

  int child_errno = 0;
  for (;;) {
    ssize_t n = ::read(err_read.get(), &child_errno, sizeof child_errno);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      // The exec failed; the child has exited (or is about to) with 127.
      (void)child.wait();
      return Error::os(child_errno).context(cat("execute ", command.program));
    }
    break;  // end of file: the exec succeeded and closed the pipe
  }
  return child;
}

Child Child::adopt(pid_t pid, UniqueFd pidfd) {
  Child child;
  child.pid_ = pid;
  child.pidfd_ = std::move(pidfd);
  return child;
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
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, flags) != 0) {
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
  (void)child.kill(SIGKILL);
  auto held = std::make_shared<Child>(std::move(child));
  if (auto reaper = start_thread("reaper", [held] { (void)held->wait(); })) {
    reaper->detach();
  } else {
    (void)held->wait();
  }
}

Status ensure_sigchld_compatible_for_child_management() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return Error::last_os("inspect SIGCHLD disposition");
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
    return Error("SIGCHLD disposition is SIG_IGN; in-process session startup requires child wait ownership");
  }
  if (current.sa_flags & SA_NOCLDWAIT) {
    return Error("SIGCHLD disposition uses SA_NOCLDWAIT; in-process session startup requires child wait ownership");
  }
  return ok();
}

}  // namespace vorsa
