// A real terminal for the tests of what `vo` draws: a private tmux server
// (its socket and its configuration in a directory of the test's sandbox)
// with one window running one command. Keys go in with send-keys, the
// screen comes back with capture-pane and its modes with display-message,
// the window is resized with resize-window, and pipe-pane records the exact
// bytes the command wrote.
// The server is killed when the terminal is dropped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config/text.hpp"
#include "support/sandbox.hpp"

namespace vorsa::test {

class TmuxTerminal {
 public:
  // `dir` must exist; the server's socket and configuration go there.
  TmuxTerminal(const std::string& dir, uint16_t rows, uint16_t cols, const std::string& command)
      : socket_(dir + "/tmux.sock"), conf_(dir + "/tmux.conf") {
    // No status line of tmux's own (the window is the whole terminal), no
    // delay after ESC, and a dead pane stays for reading.
    write_file(conf_,
               "set -g status off\n"
               "set -g escape-time 0\n"
               "set -g remain-on-exit on\n"
               "set -g history-limit 0\n");
    const RunResult r =
        tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows), command});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
  }
  ~TmuxTerminal() { (void)tmux({"kill-server"}); }
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", conf_});
    return run(args);
  }

  // The visible screen, one line per row; with `attributes`, with the
  // escape sequences of colours and reverse video.
  std::string screen(bool attributes = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
    if (attributes) args.push_back("-e");
    return tmux(args).out;
  }
  std::vector<std::string> lines(bool attributes = false) const {
    std::vector<std::string> out;
    std::istringstream in(screen(attributes));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Polls the screen until `pred` holds; on a time-out the last screen is
  // added to the failure.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred, bool attributes = false,
                std::chrono::milliseconds timeout = 20s) const {
    std::vector<std::string> last;
    const bool ok = wait_until(
        [&] {
          last = lines(attributes);
          return pred(last);
        },
        timeout);
    if (!ok) {
      std::string shown;
      for (const auto& l : last) shown += l + "\n";
      ADD_FAILURE() << "screen never matched; last screen:\n" << shown;
    }
    return ok;
  }
  bool wait_for_text(const std::string& text) const {
    return wait_for([&](const std::vector<std::string>& ls) {
      for (const auto& l : ls) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Key names as send-keys takes them (C-b, Enter, ...).
  void keys(const std::vector<std::string>& names) const {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    EXPECT_EQ(tmux(args).exit_code(), 0);
  }
  // Text typed as it is.
  void type(const std::string& text) const { EXPECT_EQ(tmux({"send-keys", "-t", "t", "-l", text}).exit_code(), 0); }
  void resize(uint16_t rows, uint16_t cols) const {
    EXPECT_EQ(tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)}).exit_code(),
              0);
  }
  // A tmux format expanded for the pane (its modes: #{wrap_flag}, ...).
  std::string pane_format(const std::string& format) const {
    std::string out = tmux({"display-message", "-p", "-t", "t", format}).out;
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }
  // Everything the command writes from now on goes into `file`.
  void record_output(const std::string& file) const {
    EXPECT_EQ(tmux({"pipe-pane", "-O", "-t", "t", "cat > " + shell_quote(file)}).exit_code(), 0);
  }

 private:
  std::string socket_;
  std::string conf_;
};

}  // namespace vorsa::test
