#include "lib/process/helper_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/base/display.hpp"
#include "lib/base/path.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

constexpr std::chrono::milliseconds kHelperPollInterval{20};

// One candidate through every trust check; its canonical path.
Result<std::string> check_candidate(const std::string& candidate) {
  if (!path_is_absolute(candidate)) return Error(cat("helper path is not absolute: ", candidate));
  char* resolved = ::realpath(candidate.c_str(), nullptr);
  if (!resolved) return Error::os(errno).context(cat("resolve helper executable ", candidate));
  std::string canonical(resolved);
  ::free(resolved);
  auto st = TRY(stat_path(canonical).context(cat("inspect helper executable ", canonical)));
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0) {
    return Error(cat("untrusted helper executable ", canonical,
                     " (must be root-owned, executable, and not group/world writable)"),
                 ErrorKind::untrusted);
  }
  // Every directory up to "/": whoever may write one of them could swap
  // the program. A sticky bit does not make a writable directory safe.
  std::optional<std::string> dir = path_parent(canonical);
  while (dir) {
    std::string d = dir->empty() ? std::string("/") : *dir;
    auto dst = TRY(stat_path(d).context(cat("inspect helper directory ", d)));
    if (!S_ISDIR(dst.st_mode) || dst.st_uid != 0 || (dst.st_mode & 022) != 0) {
      return Error(cat("untrusted helper directory ", d, " (must be root-owned and not group/world writable)"),
                   ErrorKind::untrusted);
    }
    if (d == "/") break;
    dir = path_parent(d);
  }
  return canonical;
}

}  // namespace

Result<std::string> trusted_system_helper(const ProcessRoots& roots, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return Error(cat("invalid system helper name ", quoted(name)), ErrorKind::invalid_input);
  }
  std::vector<Error> refused;
  for (const std::string& dir : roots.helper_dirs) {
    std::string candidate = path_join(dir, name);
    auto checked = check_candidate(candidate);
    if (checked) return checked;
    refused.push_back(std::move(checked).error().context(candidate));
  }
  return Error(cat("no trusted absolute ", name, " helper was found; ", Error::composite_text(refused)),
               ErrorKind::not_found);
}

bool HelperOutput::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<HelperOutput> command_output_until(SpawnPlan command, std::string_view label, Deadline deadline) {
  if (deadline.passed()) return Error(cat("timed out before ", label), ErrorKind::timed_out);
  command.stdin_mode = Stdio::inherit;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::null;
  Child child = TRY(Child::spawn(command).context(cat("spawn helper to ", label)));

  // From here on a helper that may still run is killed and reaped on a
  // short-lived thread before the error is returned; one whose exit status
  // we already hold is left alone.
  auto fail = [&](Error e) -> Result<HelperOutput> {
    kill_and_reap_in_background(std::move(child));
    return e;
  };
  if (!child.stdout_pipe().valid()) return fail(Error(cat(label, " helper has no stdout")));
  int fd = child.stdout_pipe().get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(Error::os(errno).context(cat("make ", label, " output nonblocking")));
  }

  HelperOutput out;
  bool eof = false;
  std::optional<int> status;
  char buf[kHelperReadChunk];
  for (;;) {
    while (!eof) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.output.append(buf, static_cast<size_t>(n));
        if (out.output.size() > kMaxHelperOutput) return fail(Error(cat("output from ", label, " exceeds 64 KiB")));
        continue;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // EWOULDBLOCK on Linux is the same number
      return fail(Error::os(errno).context(cat("read output from ", label)));
    }
    if (!status) {
      auto polled = child.try_wait();
      if (!polled) return fail(std::move(polled).error().context(cat("wait for ", label)));
      status = *polled;
    }
    if (eof && status) {
      out.status = *status;
      return out;
    }
    if (deadline.passed()) {
      Error e(cat("timed out waiting to ", label), ErrorKind::timed_out);
      // The helper has exited but something it left behind holds the pipe:
      // it is reaped already, so there is nobody to kill.
      if (status) return e;
      return fail(std::move(e));
    }
    std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(kHelperPollInterval, deadline.remaining()));
  }
}

}  // namespace vorsa
