/*
 * Opens a pseudo-terminal pair, sets its window size and reads which program runs in front.
 * open_pty() takes the master through grant, unlock and naming, then opens the slave by that name
 * and sizes the pair through the master.
 */
#include "lib/sys/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "lib/sys/proc.hpp"

namespace vorsa {

Result<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return Error::last_os("posix_openpt");
  UniqueFd master(m);
  if (::grantpt(master.get()) != 0) return Error::last_os("grantpt");
  // Must come before the slave is opened: Linux refuses to open a slave that is still locked.
  if (::unlockpt(master.get()) != 0) return Error::last_os("unlockpt");
  char name[256] = {};
  // ptsname_r returns its error number, so rc is reported rather than errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return Error::os(rc).context("ptsname_r");
  }
  auto slave = open_file(name, O_RDWR | O_NOCTTY);
  if (!slave) return Error::os(slave.error().os_errno()).context("open PTY slave");
  // A terminal left at the kernel's default size still runs the workload,
  // and the first resize of a client sizes it again.
  (void)set_winsize(master.get(), rows, cols);
  return PtyPair{std::move(master), std::move(*slave)};
}

Status set_winsize(int fd, uint16_t rows, uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Error::last_os("TIOCSWINSZ");
  return ok();
}

std::optional<std::string> foreground_command(int master) {
  pid_t group = ::tcgetpgrp(master);
  if (group <= 0) return std::nullopt;
  // A process group's number is its leader's pid: group 4321 reads /proc/4321/comm.
  auto text = read_text_file(cat("/proc/", group, "/comm"));
  if (!text) return std::nullopt;
  // The kernel ends comm with a newline, so "vim\n" becomes "vim".
  std::string name = std::move(*text);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace vorsa
