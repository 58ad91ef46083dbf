#include "vo/attach/terminal_guard.hpp"

#include <sys/ioctl.h>

#include <array>
#include <cerrno>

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

Result<RawMode> RawMode::enter(int fd) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return Error::os(errno).context("tcgetattr");
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  if (set_modes(fd, raw) != 0) return Error::os(errno).context("tcsetattr");
  return RawMode(fd, saved);
}

void RawMode::restore() {
  if (!std::exchange(active_, false)) return;
  (void)set_modes(fd_, saved_);
}

}  // namespace vorsa
