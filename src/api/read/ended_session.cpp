/*
 * Builds the message for an ended session from two sources: the record the caller passes gives the
 * first clause, and the screen file gives the rest. The record is not read again; its worker is
 * only polled until it is gone or the deadline passes, and then the file is read once. The lines
 * are views into that one buffer, which has to live until the message is built.
 */
#include "api/read/ended_session.hpp"

#include <fcntl.h>

#include <vector>

#include "lib/base/display.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/signals.hpp"

namespace vorsa {

namespace {

constexpr auto kScreenWait = std::chrono::seconds(1);
constexpr auto kScreenPoll = std::chrono::milliseconds(10);
// A screen is a few KiB; a larger file is not one the worker wrote.
constexpr size_t kMaxScreenBytes = size_t{1} << 20;

std::string how_it_ended(const SessionRecord& record) {
  const std::string session = cat("session ", record.id.to_string());
  // The order decides: a recorded error wins over an exit, and a signal wins over an exit code. A
  // failed phase without an error falls through to the exit.
  if (record.phase == Phase::failed && record.error) return cat(session, " failed: ", *record.error);
  if (record.exit && record.exit->signal) {
    const int sig = *record.exit->signal;
    std::string out = cat(session, " was killed by signal ", sig);
    if (const auto name = signal_name(sig)) out += cat(" (SIG", *name, ")");
    return out;
  }
  if (record.exit && record.exit->code) return cat(session, " exited with code ", *record.exit->code);
  return cat(session, " ended");
}

// The last non-blank lines of `screen`, at most kEndedSessionLines.
std::vector<std::string_view> last_lines(std::string_view screen) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from < screen.size()) {
    // Without a further newline find gives npos, and min turns that into the end of the text. For
    // "a\nb" the lines end at 1 and 3, and `from` becomes 4, past the size of 3, which stops the
    // loop.
    const size_t end = std::min(screen.find('\n', from), screen.size());
    lines.push_back(screen.substr(from, end - from));
    from = end + 1;
  }
  auto blank = [](std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  // With 14 lines left, `first` is 4. Blank lines at the top of that window are then dropped
  // without reaching further back, so fewer than kEndedSessionLines may come out.
  size_t first = lines.size() > kEndedSessionLines ? lines.size() - kEndedSessionLines : 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

}  // namespace

std::string describe_ended_session(const Paths& paths, const SessionRecord& record) {
  std::string out = how_it_ended(record);
  // The worker writes the screen after its final record, then goes.
  const Deadline deadline = Deadline::after(kScreenWait);
  while (record.worker_alive() && !deadline.passed()) (void)deadline.sleep_poll("wait for the worker", kScreenPoll);
  auto screen = read_regular_file(paths.screen_txt(record.id), kMaxScreenBytes, O_NOFOLLOW);
  if (!screen) return cat(out, "; `vo capture ", record.id.to_string(), "` shows its output");
  const std::vector<std::string_view> lines = last_lines(*screen);
  // An empty file and one of blank lines only both end here.
  if (lines.empty()) return cat(out, " and wrote no output");
  out += ", and its last lines of output were:";
  for (std::string_view line : lines) {
    // Trailing blanks of a screen row are no output.
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    out += cat("\n  ", visible_controls(line));
  }
  return out;
}

}  // namespace vorsa
