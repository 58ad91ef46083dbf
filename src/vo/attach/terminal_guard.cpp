/*
 * Serialises writes to the terminal, measures it and switches its modes for an attach. Writers
 * share one mutex and one sealed flag: the final write sets the flag, and later writes return ok
 * without reaching the descriptor. Terminal modes are kept apart from that, saved on entry and put
 * back by a separate restore.
 */
#include "vo/attach/terminal_guard.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "screen/screen_tracker.hpp"

namespace vorsa {

namespace {
constexpr auto kResetBytes = [] {
  std::array<char, kTerminalReset.size() + kWritingModeReset.size() + kKeyboardModeReset.size()> bytes{};
  size_t at = 0;
  for (std::string_view part : {kTerminalReset, kWritingModeReset, kKeyboardModeReset}) {
    for (char c : part) bytes[at++] = c;
  }
  return bytes;
}();

int set_modes(int fd, const struct termios& modes) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &modes);
  } while (rc != 0 && errno == EINTR);
  return rc;
}
}  // namespace

Status SharedOutput::write_locked(std::string_view bytes) {
  MutexLock lock(mu_);
  if (sealed_) return ok();
  return write_all(fd_, bytes, socket_);
}

Status SharedOutput::write_final(std::string_view bytes) {
  MutexLock lock(mu_);
  if (sealed_) return ok();
  // Set before the write, so that even a failed reset leaves the output closed.
  sealed_ = true;
  return write_all(fd_, bytes, socket_);
}

std::string_view terminal_reset_bytes() { return {kResetBytes.data(), kResetBytes.size()}; }

std::optional<WindowSize> query_window_size(int fd) {
  struct winsize ws {};
  int rc;
  do {
    rc = ::ioctl(fd, TIOCGWINSZ, &ws);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return WindowSize{ws.ws_row == 0 ? uint16_t{24} : ws.ws_row, ws.ws_col == 0 ? uint16_t{80} : ws.ws_col};
}

WindowSize attached_size(WindowSize size, bool status_row) {
  // A u16 of columns leaves at least 4 rows.
  const uint32_t session_rows = kMaxTerminalCells / std::max<uint16_t>(size.cols, 1);
  // The status row does not count towards the session's cells: if the limit allows 50 rows at this
  // width, a 60-row terminal is cut to 51 with the status row, 50 without.
  const uint32_t rows = status_row ? session_rows + 1 : session_rows;
  if (size.rows > rows) size.rows = static_cast<uint16_t>(rows);
  return size;
}

Result<RawMode> RawMode::enter(int fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return Error::os(errno).context("tcgetattr");
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  if (set_modes(fd, raw) != 0) return Error::os(errno).context("tcsetattr");
  return RawMode(fd, saved);
}

void RawMode::restore() {
  // Clearing the flag first makes the destructor a no-op after an explicit restore or a move.
  if (!std::exchange(active_, false)) return;
  // Only a teardown restores, and it has nowhere to report to and nothing
  // else to try: a terminal that refuses its modes back is most often gone
  // (hung up, closed).
  (void)set_modes(fd_, saved_);
}

}  // namespace vorsa
