// `vo attach` in a real terminal (tmux) against real workers: the replay,
// the status row, keys and hotkeys, switching, resizes, the workload's
// scroll region, signals, and the terminal as it was afterwards.
//
// Each attach runs from a small script in the pane: it waits until the
// test records the pane's output, notes the terminal modes (stty -g), runs
// vo (its pid noted), then notes its exit status and the modes again.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/tmux_terminal.hpp"
#include "e2e/worker_session.hpp"
#include "lib/base/display.hpp"
#include "lib/base/scope_exit.hpp"
#include "lib/config/text.hpp"
#include "lib/sys/proc.hpp"
#include "screen/screen_test_util.hpp"
#include "screen/terminal.hpp"
#include "support/sandbox_processes.hpp"
#include "support/session_records.hpp"
#include "vo/attach/attach_state.hpp"
#include "vo/attach/terminal_guard.hpp"

namespace vorsa::test {
namespace {

// A session of the sandbox's registry run by a real worker, with its own
// tag, workspace and creation time (newer ones list first).
std::unique_ptr<WorkerSession> start_session(Sandbox& sandbox, const std::string& tag, uint64_t created,
                                             std::vector<std::string> command,
                                             std::optional<std::string> workspace = std::nullopt) {
  WorkerSession::Options o;
  o.command = std::move(command);
  o.before_start = [&sandbox, tag, created, workspace](const Paths& paths, const SessionRecord& r) {
    SessionRecord copy = r;
    copy.tag = tag;
    copy.created_at_ms = created;
    copy.workspace = workspace.value_or(sandbox.home());
    write_placed_record(paths, copy);
  };
  auto s = std::make_unique<WorkerSession>(sandbox, o);
  EXPECT_TRUE(s->wait_running()) << s->log();
  return s;
}

// A workload that shows a greeting and then echoes what it is typed.
std::vector<std::string> greeter(const std::string& name) {
  return {"/bin/sh", "-c", "printf 'ready-" + name + "\\n'; exec cat"};
}

struct PaneOptions {
  std::string before{};                                      // shell lines run before vo
  std::string redirects{};                                   // vo's, after its standard error goes to the terminal
  std::vector<std::pair<std::string, std::string>> files{};  // written into the pane's directory first
  std::string after{};                                       // shell lines run once vo ended
  uint16_t rows = 24;                                        // the terminal's size
  uint16_t cols = 80;
};

// One run of vo in a fresh terminal, 24x80 unless the options say.
class AttachPane {
 public:
  AttachPane(Sandbox& sandbox, const std::vector<std::string>& vo_args, const PaneOptions& o = {})
      : dir_(sandbox.path("pane" + std::to_string(++counter_))) {
    EXPECT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    std::string vo = shell_quote(VO_BIN);
    for (const auto& a : vo_args) vo += " " + shell_quote(a);
    const std::string d = shell_quote(dir_);
    const std::vector<std::string> script = {
        // The shell's own notices ("Terminated") go nowhere; vo gets the
        // terminal as its standard error.
        "exec 3>&2 2>/dev/null",
        "cd " + d + " || exit 99",
        "ulimit -c 0",
        "while [ ! -e go ]; do sleep 0.01; done",
        "stty -g > stty.tmp; mv stty.tmp stty.before",
        o.before,
        // Noted in the pane's directory, wherever `before` left the shell.
        "sh -c 'echo $$ > \"$0\"; exec \"$@\" 2>&3 " + o.redirects + "' " + d + "/vo.pid " + vo,
        "echo $? > " + d + "/rc.tmp; mv " + d + "/rc.tmp " + d + "/rc",
        "stty -g > " + d + "/stty.tmp; mv " + d + "/stty.tmp " + d + "/stty.after",
        o.after,
    };
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    write_file(dir_ + "/run.sh", text);
    term_ = std::make_unique<TmuxTerminal>(dir_, o.rows, o.cols, "sh " + shell_quote(dir_ + "/run.sh"));
    term_->record_output(dir_ + "/output");
    for (const auto& [name, bytes] : o.files) write_file(dir_ + "/" + name, bytes);
    write_file(dir_ + "/go", "");
  }

  TmuxTerminal& term() { return *term_; }
  const std::string& dir() const { return dir_; }
  // Waits until the status row (the last of 24) starts with `text`.
  bool bar(const std::string& text) {
    return term_->wait_for([&](const auto& ls) { return ls.size() == 24 && ls.back().rfind(text, 0) == 0; });
  }
  // Waits until the bar has shown `message` (its start). A message lasts
  // two seconds on the screen, which a loaded machine can take between two
  // looks at it; what vo wrote keeps it.
  bool said(const std::string& message) {
    const std::string painted = "[" + message;
    std::string out;
    const bool ok = wait_until([&] {
      out = read_text_file(dir_ + "/output").value_or("");
      return out.find(painted) != std::string::npos;
    });
    EXPECT_TRUE(ok) << "never shown: " << painted << "\nlast screen:\n" << term_->screen();
    return ok;
  }

  // vo's exit status as the shell saw it (128 + n after signal n).
  std::optional<int> wait_exit() {
    if (!wait_until([&] { return exists(dir_ + "/rc"); })) return std::nullopt;
    return std::stoi(read_text_file(dir_ + "/rc").value_or(""));
  }
  pid_t vo_pid() {
    EXPECT_TRUE(wait_until([&] { return !read_text_file(dir_ + "/vo.pid").value_or("").empty(); }));
    return static_cast<pid_t>(std::stol(read_text_file(dir_ + "/vo.pid").value_or("")));
  }
  // What vo wrote to the terminal, once it ends with `tail`.
  std::string output_ending_with(std::string_view tail) {
    std::string out;
    wait_until([&] {
      out = read_text_file(dir_ + "/output").value_or("");
      return std::string_view(out).ends_with(tail);
    });
    return out;
  }
  // The terminal modes before vo ran and after it ended.
  void expect_modes_restored() {
    ASSERT_TRUE(wait_until([&] { return exists(dir_ + "/stty.after"); }));
    const std::string before = read_text_file(dir_ + "/stty.before").value_or("");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(read_text_file(dir_ + "/stty.after").value_or(""), before);
  }
  // Ends the attach with Ctrl-b d and checks the terminal came back.
  void detach_and_check() {
    term_->keys({"C-b", "d"});
    ASSERT_EQ(wait_exit(), 0) << "last screen:\n" << term_->screen() << "\nlast output: " << output_tail();
    expect_modes_restored();
    const std::string out = output_ending_with(terminal_reset_bytes());
    EXPECT_TRUE(std::string_view(out).ends_with(terminal_reset_bytes())) << output_tail();
  }
  // The last of what vo wrote to the terminal, quoted.
  std::string output_tail() const {
    const std::string out = read_text_file(dir_ + "/output").value_or("");
    return quoted(out.substr(out.size() > 300 ? out.size() - 300 : 0));
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string dir_;
  std::unique_ptr<TmuxTerminal> term_;
};

// `vo attach <id>` on a pseudo-terminal of 24 by 80 driven by the test:
// `to_client` types, `from_client` reads what the terminal shows (EIO once
// the client has gone).
struct TerminalClient {
  Child child;
  UniqueFd to_client;
  UniqueFd from_client;
};
TerminalClient attach_on_terminal(const Uuid& session) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 80;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  std::string vo = VO_BIN, cmd = "attach", id = session.to_string();
  char* argv[] = {vo.data(), cmd.data(), id.data(), nullptr};
  Child client = Child::fork([&] {
    for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    ::execv(argv[0], argv);
    return 127;
  });
  ::close(slave);
  return {std::move(client), UniqueFd(::fcntl(master, F_DUPFD_CLOEXEC, 0)), UniqueFd(master)};
}

// A workload that runs `before`, waits for a line, writes `bytes` bytes
// that are all `byte` (as tr writes it) and then runs `after`; its terminal
// does not echo.
std::vector<std::string> flood_on_a_key(const std::string& before, size_t bytes, const std::string& byte,
                                        const std::string& after) {
  return {"/bin/sh", "-c",
          cat("stty -echo; ", before.empty() ? "" : before + "; ", "read go; head -c ", bytes,
              " /dev/zero | tr '\\0' '", byte, "'; ", after)};
}

// What a client paints on a pseudo-terminal whose other side `terminal` the
// test reads.
struct Painted {
  int terminal;
  std::string got{};
  bool closed = false;  // the client closed the terminal

  // Reads for as long as output keeps coming, until `done` holds or the
  // client closes the terminal; a pause ends a round, and `timeout` the
  // waiting for a client that hangs. True when either happened.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    std::vector<char> buf(65536);
    return wait_until(
        [&] {
          for (pollfd p{terminal, POLLIN, 0}; !closed && !done() && ::poll(&p, 1, 100) > 0;) {
            const ssize_t n = ::read(terminal, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              closed = true;
            } else {
              got.append(buf.data(), static_cast<size_t>(n));
            }
          }
          return closed || done();
        },
        timeout);
  }
  // A condition for read_until: `text` painted at `from` or later. Each
  // call looks only at what came since the one before.
  std::function<bool()> shows(std::string text, size_t from = 0) const {
    return [this, text = std::move(text), from, scanned = from, found = false]() mutable {
      if (!found) {
        found = got.find(text, std::max(from, scanned - std::min(scanned, text.size()))) != std::string::npos;
        scanned = got.size();
      }
      return found;
    };
  }
};

// `vo attach <id>` with its standard streams on pipes (standard input made
// non-blocking with `nonblocking_input`).
struct PipedClient {
  Child child;
  UniqueFd to_client;
  UniqueFd from_client;
  UniqueFd errors;  // its standard error
};
PipedClient attach_on_pipes(const Uuid& session, bool nonblocking_input = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::string vo = VO_BIN, cmd = "attach", id = session.to_string();
  char* argv[] = {vo.data(), cmd.data(), id.data(), nullptr};
  Child client = Child::fork([&] {
    ::dup2(in[0], 0);
    if (nonblocking_input) ::fcntl(0, F_SETFL, O_NONBLOCK);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv);
    return 127;
  });
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  return {std::move(client), UniqueFd(in[1]), UniqueFd(out[0]), UniqueFd(err[0])};
}

bool last_row_is(const std::vector<std::string>& lines, size_t rows, const std::string& bar) {
  return lines.size() == rows && lines.back().rfind(bar, 0) == 0;
}

// The bar on the last row and no copy of it on any other.
bool only_last_row_is(const std::vector<std::string>& lines, size_t rows, const std::string& bar) {
  return last_row_is(lines, rows, bar) && std::none_of(lines.begin(), lines.end() - 1, [&](const std::string& l) {
           return l.find(bar) != std::string::npos;
         });
}

// The session's own screen, as `vo capture --screen --plain` gives it:
// one line per row, trailing blanks and empty rows at the end dropped.
std::vector<std::string> own_screen(const WorkerSession& s) {
  const RunResult r = vo({"capture", "--screen", "--plain", s.id.to_string()});
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  std::vector<std::string> rows;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// The terminal's rows above the bar are the session's screen.
bool shows_own_screen(const std::vector<std::string>& lines, const WorkerSession& s) {
  const std::vector<std::string> own = own_screen(s);
  if (lines.empty() || own.size() > lines.size() - 1) return false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != (i < own.size() ? own[i] : "")) return false;
  }
  return true;
}

TEST(AttachEndToEnd, DetachRestoresTheTerminalAndReattachRepaints) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  {
    AttachPane pane(sandbox, {"attach", a->id.to_string()});
    auto& t = pane.term();
    ASSERT_TRUE(t.wait_for_text("ready-a"));
    // The bar in reverse video on the last row, the session above it.
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "\x1b[7ma:shell -> cat [~]"); }, true));
    // Alone in its workspace, it has nowhere to switch to.
    t.keys({"C-b", "l"});
    ASSERT_TRUE(pane.said("no previous session]"));
    t.keys({"C-b", "n"});
    ASSERT_TRUE(pane.said("no other running session in this workspace]"));
    t.keys({"C-b", "N"});
    ASSERT_TRUE(pane.said("no other running session]"));
    t.type("hello");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const auto& ls) {
      int n = 0;
      for (const auto& l : ls) n += l == "hello";
      return n == 2;  // the echo and cat's copy
    }));
    pane.detach_and_check();
    EXPECT_EQ(a->record()->phase, Phase::running);
  }
  // A second attach, by the numbers of `vo list` (workspace 1, its session
  // tagged a), gets the screen as the session has it.
  AttachPane again(sandbox, {"1", "a"});
  ASSERT_TRUE(again.term().wait_for([](const auto& ls) {
    return ls.size() == 24 && ls[0] == "ready-a" && ls[1] == "hello" && ls[2] == "hello" &&
           ls[23].rfind("a:shell -> cat [~]", 0) == 0;
  }));
  again.detach_and_check();
}

TEST(AttachEndToEnd, QuickLaunchStartsASessionHereAndReattachesIt) {
  Sandbox sandbox;
  sandbox.set_env("VORSA_WORKER", VORSA_BIN);
  write_file(sandbox.config_file(), "default_engine = \"tool\"\n[engines.tool]\ncommand = [\"/bin/sh\"]\n");
  // vo leaves the session's worker running; it goes with the test.
  const ScopeExit end_workers([&sandbox] { end_sandbox_processes(sandbox.state_dir()); });
  const PaneOptions here{.before = "cd " + shell_quote(sandbox.home())};
  {
    AttachPane pane(sandbox, {"-"}, here);
    auto& t = pane.term();
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "main:tool [~]"); }));
    t.type("echo first-visit");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text("first-visit"));
    pane.detach_and_check();
  }
  // The second time the live session of this directory is attached again,
  // its screen repainted.
  AttachPane again(sandbox, {"-"}, here);
  ASSERT_TRUE(again.term().wait_for([](const auto& ls) {
    return last_row_is(ls, 24, "main:tool [~]") &&
           std::count_if(ls.begin(), ls.end(), [](const std::string& l) { return l == "first-visit"; }) == 1;
  }));
  again.detach_and_check();
  auto paths = Paths::discover();
  ASSERT_TRUE(paths);
  EXPECT_EQ(list_records(*paths)->size(), 1u);
}

// An agent that fails at once (as one that is not logged in does): however
// the start, the attach and the session's end meet, `vo -` reports the
// session as ended, with its exit code and the agent's own words, and
// fails; with input and output redirected (the input held open, so that
// nothing detaches) and on a terminal, several times each.
TEST(AttachEndToEnd, QuickLaunchOfAnAgentThatFailsAtOnceSaysHowItEnded) {
  Sandbox sandbox;
  sandbox.set_env("VORSA_WORKER", VORSA_BIN);
  write_file(sandbox.config_file(),
             "default_engine = \"agent\"\n[engines.agent]\ncommand = [\"sh\", \"-c\", \"echo failing >&2; exit 5\"]\n");
  const ScopeExit end_workers([&sandbox] { end_sandbox_processes(sandbox.state_dir()); });
  const Paths paths = Paths::discover().value();
  // The newest session's id, once its worker is gone: the next `vo -` then
  // finds the tag free.
  auto ended_session = [&]() -> std::string {
    std::optional<SessionRecord> newest;
    EXPECT_TRUE(wait_until([&] {
      auto records = list_records(paths);
      if (!records || records->empty()) return false;
      newest = records->front();
      return phase_is_finished(newest->phase) && !newest->worker_alive();
    }));
    return newest ? newest->id.to_string() : "";
  };
  auto report = [](const std::string& id, std::string_view eol) {
    return cat("vo: session ", id, " exited with code 5, and its last lines of output were:", eol, "  failing", eol);
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(cat("redirected, round ", round));
    int in[2], err[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    UniqueFd keep_input(in[1]);
    const std::string out_file = sandbox.path("out.bin");
    Child client = Child::fork([&] {
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::chdir(sandbox.home().c_str()) != 0) return 99;
      ::dup2(in[0], 0);
      ::dup2(out, 1);
      ::dup2(err[1], 2);
      ::execl(VO_BIN, VO_BIN, "-", static_cast<char*>(nullptr));
      return 127;
    });
    for (int fd : {in[0], err[1]}) ::close(fd);
    UniqueFd errors_fd(err[0]);
    Painted errors{errors_fd.get()};
    (void)errors.read_until([] { return false; });
    const std::optional<int> status = client.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string id = ended_session();
    EXPECT_EQ(errors.got, report(id, "\n"));
    EXPECT_TRUE(read_text_file(out_file).value_or("").starts_with(id + "\n"));
  }
  const PaneOptions here{.before = "cd " + shell_quote(sandbox.home())};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(cat("on a terminal, round ", round));
    AttachPane pane(sandbox, {"-"}, here);
    EXPECT_EQ(pane.wait_exit(), 1) << "last screen:\n" << pane.term().screen();
    pane.expect_modes_restored();
    const std::string id = ended_session();
    const std::string out = pane.output_ending_with(report(id, "\r\n"));
    EXPECT_TRUE(out.ends_with(report(id, "\r\n"))) << pane.output_tail();
  }
}

TEST(AttachEndToEnd, CtrlBForwardsItselfAndNonHotkeys) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", "stty -echo; printf 'ready\\n'; od -An -c; exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(t.wait_for_text("ready"));
  // Ctrl-b x sends both, Ctrl-b 0 too; Ctrl-b Ctrl-b sends one Ctrl-b and
  // arms the prefix again, and a d written apart from it then detaches.
  t.keys({"C-b", "x", "C-b", "0", "z", "C-b", "C-b"});
  t.keys({"d"});
  ASSERT_EQ(pane.wait_exit(), 0);
  pane.expect_modes_restored();
  // Ending od's input shows what it was sent.
  a->type("\x04\x04");
  ASSERT_TRUE(wait_until([&] { return a->capture().find("002   x 002   0   z 002\r\n") != std::string::npos; }))
      << quoted(a->capture());
}

TEST(AttachEndToEnd, SwitchingMovesBetweenSessionsAndShowsWhyItCannot) {
  Sandbox sandbox;
  const std::string ws2 = sandbox.path("ws2");
  ASSERT_EQ(::mkdir(ws2.c_str(), 0700), 0);
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  auto b = start_session(sandbox, "b", 20, greeter("b"));
  auto c = start_session(sandbox, "c", 30, greeter("c"));
  auto d = start_session(sandbox, "d", 40, greeter("d"), ws2);
  // The newest of the workspace has finished: numbered, but never switched to.
  Paths paths = a->paths;
  const SessionRecord done = placed_record(paths, sandbox.home(), "done", Phase::exited, 50, gone_pid());
  write_placed_record(paths, done);

  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  // Listing order in the home workspace: done, c, b, a.
  ASSERT_TRUE(pane.bar("a:shell -> cat [~]  |  1:done(exited) 2:c 3:b 4:a*"));
  ASSERT_TRUE(t.wait_for_text("ready-a"));

  // Forward from the last wraps to the top and skips the finished one.
  t.keys({"C-b", "n"});
  ASSERT_TRUE(pane.bar("c:shell -> cat [~]  |  1:done(exited) 2:c* 3:b 4:a"));
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return ls[0] == "ready-c"; }));
  t.type("to-c");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return c->capture().find("to-c") != std::string::npos; }));
  EXPECT_EQ(a->capture().find("to-c"), std::string::npos);

  t.keys({"C-b", "l"});
  ASSERT_TRUE(pane.bar("a:shell -> cat [~]"));
  t.keys({"C-b", "l"});
  ASSERT_TRUE(pane.bar("c:shell -> cat [~]"));
  t.keys({"C-b", "n"});
  ASSERT_TRUE(pane.bar("b:shell -> cat [~]"));
  t.keys({"C-b", "p"});
  ASSERT_TRUE(pane.bar("c:shell -> cat [~]"));
  t.keys({"C-b", "3"});
  ASSERT_TRUE(pane.bar("b:shell -> cat [~]"));
  t.keys({"C-b", "3"});  // the session already attached: nothing happens
  // Across workspaces: the home workspace's group sorts before ws2.
  t.keys({"C-b", "P"});
  ASSERT_TRUE(pane.bar("c:shell -> cat [~]"));
  t.keys({"C-b", "P"});
  ASSERT_TRUE(pane.bar("d:shell -> cat [" + ws2 + "]"));
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return ls[0] == "ready-d"; }));
  t.keys({"C-b", "N"});
  ASSERT_TRUE(pane.bar("c:shell -> cat [~]"));

  // A switch that cannot be made says why for a while and changes nothing.
  t.keys({"C-b", "5"});
  ASSERT_TRUE(pane.said("no session 5 here: this workspace has 4 session(s)]"));
  t.keys({"C-b", "1"});
  ASSERT_TRUE(pane.said("session " + done.id.to_string() + " has already exited"));
  t.keys({"C-b", "P"});
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return ls[0] == "ready-d"; }));
  t.keys({"C-b", "n"});
  ASSERT_TRUE(pane.said("no other running session in this workspace]"));
  t.type("to-d");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return d->capture().find("to-d") != std::string::npos; }));

  pane.detach_and_check();
  for (auto* s : {a.get(), b.get(), c.get(), d.get()}) EXPECT_EQ(s->record()->phase, Phase::running);
}

TEST(AttachEndToEnd, ResizingMovesTheBarAndTellsTheSession) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", "PS1='$ ' exec /bin/sh -i"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  t.type("stty size");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("23 80"));
  // Grown, the terminal keeps the old bar where it was: it is erased.
  t.resize(30, 100);
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return only_last_row_is(ls, 30, "a:shell [~]"); }));
  t.type("stty size");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("29 100"));
  // Two rows leave no room for a bar: the session gets both.
  // Nothing on the screen shows when the worker got the new size: ask
  // again until the session sees it.
  t.resize(2, 100);
  auto asked = AttachClock::now() - 1s;
  ASSERT_TRUE(wait_until([&] {
    if (AttachClock::now() - asked > 300ms) {
      t.type("stty size");
      t.keys({"Enter"});
      asked = AttachClock::now();
    }
    return t.screen().find("2 100") != std::string::npos;
  }));
  t.resize(24, 80);
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return only_last_row_is(ls, 24, "a:shell [~]"); }));
  // Shrunk with the bar painted and grown back: no copy at the row it had.
  t.resize(20, 80);
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return only_last_row_is(ls, 20, "a:shell [~]"); }));
  t.resize(24, 80);
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return only_last_row_is(ls, 24, "a:shell [~]"); }));
  pane.detach_and_check();
}

TEST(AttachEndToEnd, TheSessionsOutputScrollsAboveTheBar) {
  // The session prints 40 lines once it is sent a return.
  const std::string lines = "stty -echo; read x; seq -f line%g 1 40; exec cat";
  struct Case {
    const char* name;
    std::string before;  // the pane's shell, before vo
    std::string first;   // what the session prints before it waits
    bool switched;       // reached by a switch from another session
  };
  const std::vector<Case> cases = {
      {"a prompt on the last row when the attach starts", "seq 1 100", "", false},
      {"a session in origin mode", "", "printf '\\033[?6h'; ", false},
      {"a switch whose replay fills the screen", "", "seq -f old%g 1 80; ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    auto p = start_session(sandbox, "p", 20, {"/bin/sh", "-c", c.first + lines});
    std::unique_ptr<WorkerSession> other;
    if (c.switched) other = start_session(sandbox, "o", 10, greeter("o"));
    // A replay of raw history leaves the cursor where it ends.
    AttachPane pane(sandbox, {"attach", (c.switched ? other : p)->id.to_string(), "--history-bytes", "300"},
                    {.before = c.before});
    auto& t = pane.term();
    if (c.switched) {
      ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "o:shell"); }));
      t.keys({"C-b", "n"});
    }
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "p:shell"); }));
    t.keys({"Enter"});
    // The lines scroll in rows 1..23, the cursor on the row after the last.
    ASSERT_TRUE(t.wait_for([](const auto& ls) {
      return only_last_row_is(ls, 24, "p:shell") && ls[20] == "line39" && ls[21] == "line40" && ls[22].empty();
    }));
    pane.detach_and_check();
  }
}

TEST(AttachEndToEnd, TheBarKeepsTheWorkloadsScrollRegion) {
  Sandbox sandbox;
  // The regions are set once the attach sized the session's screen (a
  // resize resets the region).
  auto a = start_session(
      sandbox, "a", 10,
      {"/bin/sh", "-c", "read x; printf '\\033[3;10rready\\n'; read x; printf '\\033[5;12rmoved\\n'; exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("ready"));
  // Every paint of the bar puts the workload's region back, not 1..23, and
  // the cursor after it.
  ASSERT_TRUE(wait_until([&] {
    return read_text_file(pane.dir() + "/output").value_or("").find("\x1b[0m\x1b[3;10r\x1b[") != std::string::npos;
  }));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("moved"));
  ASSERT_TRUE(wait_until([&] {
    return read_text_file(pane.dir() + "/output").value_or("").find("\x1b[0m\x1b[5;12r\x1b[") != std::string::npos;
  }));
  pane.detach_and_check();
}

TEST(AttachEndToEnd, KeyboardModesComeBackOnReattachAndNeverOutlastIt) {
  Sandbox sandbox;
  // An agent that asks for kitty key flags, modifyOtherKeys and focus
  // reports, as it started before anybody attached.
  auto a =
      start_session(sandbox, "a", 10, {"/bin/sh", "-c", "printf '\\033[>1u\\033[>4;2m\\033[?1004hready\\n'; exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  ASSERT_TRUE(pane.term().wait_for_text("ready"));
  pane.detach_and_check();
  const std::string out = read_text_file(pane.dir() + "/output").value_or("");
  const size_t reset = out.size() - terminal_reset_bytes().size();
  for (std::string_view mode : {"\x1b[>1u", "\x1b[>4;2m", "\x1b[?1004h"}) {
    EXPECT_LT(out.find(mode), reset) << quoted(mode) << " in " << quoted(out);
  }
}

TEST(AttachEndToEnd, TheSessionsEndLeavesAutowrapOnAndInsertAndOriginModeOff) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10,
                         {"/bin/sh", "-c", "printf '\\033[?7l\\033[4h\\033[?6hready\\n'; stty -echo; read x"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  // Autowrap, insert mode and origin mode, as tmux has them.
  const auto modes_are = [&](const std::string& flags) {
    return wait_until([&] { return t.pane_format("#{wrap_flag}#{insert_flag}#{origin_flag}") == flags; });
  };
  ASSERT_TRUE(t.wait_for_text("ready"));
  ASSERT_TRUE(modes_are("011"));
  t.keys({"Enter"});
  ASSERT_EQ(pane.wait_exit(), 0);
  pane.expect_modes_restored();
  EXPECT_TRUE(modes_are("100")) << t.pane_format("#{wrap_flag}#{insert_flag}#{origin_flag}");
}

TEST(AttachEndToEnd, EachSignalEndsTheAttachRestoresTheTerminalAndIsRaisedAgain) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  struct Case {
    int signal;
    std::string before;
    int status;
  };
  for (const Case& c : std::vector<Case>{{SIGTERM, "", 128 + SIGTERM},
                                         {SIGHUP, "", 128 + SIGHUP},
                                         {SIGQUIT, "", 128 + SIGQUIT},
                                         {SIGINT, "", 128 + SIGINT},
                                         // Under a no-hang-up wrapper the attach ends and vo returns.
                                         {SIGHUP, "trap '' HUP", 0}}) {
    SCOPED_TRACE(c.signal);
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.before = c.before});
    ASSERT_TRUE(pane.bar("a:shell"));
    ASSERT_EQ(::kill(pane.vo_pid(), c.signal), 0);
    ASSERT_EQ(pane.wait_exit(), c.status);
    pane.expect_modes_restored();
    const std::string out = pane.output_ending_with(terminal_reset_bytes());
    EXPECT_TRUE(std::string_view(out).ends_with(terminal_reset_bytes())) << quoted(out);
    EXPECT_EQ(a->record()->phase, Phase::running);
  }
}

// SIGINT right after the first paint of the bar ends vo by SIGINT, every
// time; so it does when every other run the terminal changed size just
// before, so that the signal comes while the session's screen is fetched
// again.
TEST(AttachEndToEnd, SigintRightAfterTheFirstPaintAlwaysEndsVoBySigint) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE(cat("run ", run));
    AttachPane pane(sandbox, {"attach", a->id.to_string()});
    ASSERT_TRUE(pane.bar("a:shell"));
    if (run % 2 == 1) pane.term().resize(24, static_cast<uint16_t>(60 + run));
    ASSERT_EQ(::kill(pane.vo_pid(), SIGINT), 0);
    ASSERT_EQ(pane.wait_exit(), 128 + SIGINT);
    pane.expect_modes_restored();
  }
}

TEST(AttachEndToEnd, ABurstReachesAnAttachedClientWhole) {
  // 20 MB in one go once the client is there. The session then waits for
  // a key before it ends: what reaches the client must not depend on how
  // long a slow client is waited for at the end. Under ThreadSanitizer on
  // a loaded machine the burst has taken a minute and a half to arrive, and
  // the client has stalled for longer than the worker's 10 s for a blocked
  // write, which the worker stretches to the whole wait here.
  Sandbox sandbox;
  sandbox.set_env("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", "240000");
  constexpr size_t kBurst = 20000000;
  // Bytes 0xFF: no text the client paints (layout, status row, reset)
  // holds one, so each one shown is the burst's.
  auto a = start_session(sandbox, "a", 10, flood_on_a_key("", kBurst, "\\377", "printf '\\nEND\\n'; read done"));
  auto [client, to_client, from_client] = attach_on_terminal(a->id);
  // The key goes through once the client is attached; the burst follows.
  ASSERT_EQ(::write(to_client.get(), "\n", 1), 1);
  Painted shown{from_client.get()};
  const auto ended = shown.shows("\xff\r\nEND\r\n");
  (void)shown.read_until(ended, 240s);
  const std::string& got = shown.got;
  EXPECT_TRUE(ended()) << quoted(got.substr(got.size() - std::min<size_t>(got.size(), 400)));
  EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '\xff')), kBurst);
  ASSERT_EQ(::write(to_client.get(), "\n", 1), 1);
  (void)shown.read_until([] { return false; });
  ASSERT_EQ(client.wait(), 0);
}

// A client that falls behind the session's output is dropped by the worker;
// it attaches again by itself and shows the session's screen as it is now,
// and the keys typed next still go to the session. The client here is
// stopped while the output goes by, and the worker (a test build) queues
// at most 32 events of 16 KiB for it, so that little output fills its
// queue. The stop lasts as long as the worker takes to read that output,
// which on a loaded machine is many times what it is on an idle one; the
// worker gives a blocked write two minutes here instead of 10 s, after
// which the stream would end without a word.
TEST(AttachEndToEnd, AClientThatFellBehindAttachesAgainAndShowsTheSessionsScreen) {
  Sandbox sandbox;
  sandbox.set_env("VORSA_TEST_SUBSCRIBER_MERGE_BYTES", "16384");
  sandbox.set_env("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", "120000");
  // Well past those 512 KiB and what the socket holds, of carriage returns,
  // which cost the screens on the way next to nothing.
  constexpr size_t kFlood = 2000000;
  auto a = start_session(sandbox, "a", 10, flood_on_a_key("echo ready", kFlood, "\\r", "echo flood-done; exec cat"));
  auto [client, to_client, from_client] = attach_on_terminal(a->id);
  Painted shown{from_client.get()};
  const std::string& got = shown.got;
  ASSERT_TRUE(shown.read_until(shown.shows("a:shell"))) << quoted(got);

  ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
  a->type("\n");
  ASSERT_TRUE(wait_until([&] {
    const auto rows = own_screen(*a);
    return std::find(rows.begin(), rows.end(), "flood-done") != rows.end();
  }));
  ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
  // The flood's end never came live (the client was dropped in the middle
  // of it): it is the fresh screen's.
  const size_t before = got.size();
  ASSERT_TRUE(shown.read_until(shown.shows("flood-done", before)))
      << quoted(got.substr(got.size() - std::min<size_t>(got.size(), 400)));
  EXPECT_FALSE(shown.closed);
  EXPECT_NE(got.find(terminal_reset_bytes(), before), std::string::npos);

  ASSERT_EQ(::write(to_client.get(), "typed\n", 6), 6);
  ASSERT_TRUE(wait_until([&] { return a->capture().ends_with("typed\r\n"); })) << quoted(a->capture());
  ASSERT_EQ(::write(to_client.get(),
                    "\x02"
                    "d",
                    2),
            2);
  (void)shown.read_until([] { return false; });
  EXPECT_TRUE(shown.closed);
  EXPECT_EQ(client.wait(), 0);
}

// The worker's line for a stream it cut off because its client took no
// output for the whole write time-out.
bool cut_off_in_log(const WorkerSession& s) {
  return s.log().find("attach stream: the client took no output for") != std::string::npos;
}

// A terminal that takes no output for the worker's whole write time-out
// (vo stopped here, as Ctrl-Z or Ctrl-S in the terminal hold it) is cut off
// without a word. Once vo runs again it attaches again by itself, whether
// it finds the stream's end or a typed key's failed send first: the
// terminal shows the session's screen and one bar, and keys still reach the
// session.
TEST(AttachEndToEnd, ATerminalCutOffForTakingNoOutputAttachesAgainAndShowsTheSessionsScreen) {
  Sandbox sandbox;
  sandbox.set_env("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", "1000");
  // Well past what the socket holds, of carriage returns, which cost the
  // screens on the way next to nothing.
  auto a = start_session(sandbox, "a", 10, flood_on_a_key("echo ready", 2000000, "\\r", "echo flood-done; exec cat"));
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "a:shell") && ls[0] == "ready"; }));

  const pid_t vo_pid = pane.vo_pid();
  ASSERT_EQ(::kill(vo_pid, SIGSTOP), 0);
  a->type("\n");
  ASSERT_TRUE(wait_until([&] { return cut_off_in_log(*a); }, 120s)) << a->log();
  ASSERT_TRUE(wait_until([&] {
    const auto rows = own_screen(*a);
    return std::find(rows.begin(), rows.end(), "flood-done") != rows.end();
  }));
  // A key typed meanwhile finds the connection gone: no detach either.
  t.type("k");
  ASSERT_EQ(::kill(vo_pid, SIGCONT), 0);
  ASSERT_TRUE(t.wait_for([&](const auto& ls) {
    return only_last_row_is(ls, 24, "a:shell") && shows_own_screen(ls, *a) &&
           std::count(ls.begin(), ls.end(), "flood-done") == 1;
  })) << pane.output_tail();
  EXPECT_FALSE(exists(pane.dir() + "/rc"));

  t.type("typed");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return a->capture().ends_with("typed\r\n"); })) << quoted(a->capture());
  pane.detach_and_check();
}

// Output that is no terminal and takes nothing for the worker's whole write
// time-out (a reader that pauses) is cut off. What went by meanwhile never
// reaches it, so the attach says why on standard error and fails, instead
// of ending as a detach does.
TEST(AttachEndToEnd, OutputNotATerminalCutOffForTakingNothingSaysWhyAndFails) {
  Sandbox sandbox;
  sandbox.set_env("VORSA_TEST_STREAM_WRITE_TIMEOUT_MS", "1000");
  auto a = start_session(sandbox, "a", 10, flood_on_a_key("echo ready", 2000000, "x", "echo flood-done; exec cat"));
  PipedClient piped = attach_on_pipes(a->id);
  Painted out{piped.from_client.get()};
  ASSERT_TRUE(out.read_until(out.shows("ready"))) << quoted(out.got);

  // The flood starts, and nobody reads vo's output until the worker has
  // cut it off; standard input stays open, so vo does not detach.
  ASSERT_EQ(::write(piped.to_client.get(), "\n", 1), 1);
  ASSERT_TRUE(wait_until([&] { return cut_off_in_log(*a); }, 120s)) << a->log();
  (void)out.read_until([] { return false; }, 120s);
  EXPECT_TRUE(out.closed);
  EXPECT_EQ(out.got.find("flood-done"), std::string::npos);
  Painted errors{piped.errors.get()};
  (void)errors.read_until([] { return false; });
  const std::optional<int> status = piped.child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(errors.got,
            "vo: the worker ended the attach stream before the session ended (a client that takes no output for 10 s "
            "is cut off); the output from there on is missing\n");
  EXPECT_EQ(a->record()->phase, Phase::running);
}

// A worker killed under its attached client (as a crash ends it) is what
// the client names as the end of the attach, with the session's state from
// its record, never a client that took no output; piped and on a terminal
// alike, it fails.
TEST(AttachEndToEnd, AWorkerKilledUnderItsClientIsNamedAsTheEnd) {
  Sandbox sandbox;
  auto ended = [](const WorkerSession& s) {
    const std::string id = s.id.to_string();
    return cat("vo: the worker of session ", id, " ended while it was attached (state: broken); see `vo status ", id,
               "`, and `vo kill ", id, "` reclaims it\n");
  };
  {
    auto a = start_session(sandbox, "a", 10, greeter("a"));
    PipedClient piped = attach_on_pipes(a->id);
    Painted out{piped.from_client.get()};
    ASSERT_TRUE(out.read_until(out.shows("ready-a"))) << quoted(out.got);
    ASSERT_EQ(::kill(a->pid(), SIGKILL), 0);
    Painted errors{piped.errors.get()};
    (void)errors.read_until([] { return false; });
    const std::optional<int> status = piped.child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(errors.got, ended(*a));
  }
  auto b = start_session(sandbox, "b", 20, greeter("b"));
  AttachPane pane(sandbox, {"attach", b->id.to_string()});
  ASSERT_TRUE(pane.bar("b:shell"));
  ASSERT_EQ(::kill(b->pid(), SIGKILL), 0);
  EXPECT_EQ(pane.wait_exit(), 1) << "last screen:\n" << pane.term().screen();
  pane.expect_modes_restored();
  // Written after the terminal's reset, so that it stays on the screen;
  // the terminal, out of raw mode again, ends its line with a return too.
  std::string line = ended(*b);
  line.insert(line.size() - 1, "\r");
  const std::string out = pane.output_ending_with(line);
  EXPECT_TRUE(out.ends_with(cat(terminal_reset_bytes(), line))) << pane.output_tail();
}

TEST(AttachEndToEnd, StandardOutputNotATerminalGetsOnlyTheSessionsBytes) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  auto b = start_session(sandbox, "b", 20, greeter("b"));
  {
    AttachPane pane(sandbox, {"attach", a->id.to_string(), "--history-bytes", "100"}, {.redirects = "> out.bin"});
    auto& t = pane.term();
    const std::string out_file = pane.dir() + "/out.bin";
    // Raw mode is on all the same: keys reach the session unchanged.
    ASSERT_TRUE(wait_until([&] { return read_text_file(out_file).value_or("").find("ready-a") != std::string::npos; }));
    t.type("typed");
    t.keys({"Enter"});
    ASSERT_TRUE(wait_until(
        [&] { return read_text_file(out_file).value_or("").find("typed\r\ntyped\r\n") != std::string::npos; }));
    // A switch shows the other session's replay, without a reset either.
    t.keys({"C-b", "n"});
    ASSERT_TRUE(wait_until([&] { return read_text_file(out_file).value_or("").find("ready-b") != std::string::npos; }));
    t.keys({"C-b", "d"});
    ASSERT_EQ(pane.wait_exit(), 0);
    pane.expect_modes_restored();
    // No layout, no bar, no reset, no banner: the history tails and the echo.
    EXPECT_EQ(read_text_file(out_file).value_or(""), "ready-a\r\ntyped\r\ntyped\r\nready-b\r\n");
    EXPECT_EQ(read_text_file(pane.dir() + "/output").value_or(""), "");
  }
  {
    // The terminal on standard input still has its signals taken: the
    // attach ends in order, raw mode is left, and the signal ends vo; no
    // reset is written anywhere.
    AttachPane pane(sandbox, {"attach", a->id.to_string(), "--history-bytes", "100"}, {.redirects = "> out.bin"});
    const std::string out_file = pane.dir() + "/out.bin";
    ASSERT_TRUE(wait_until([&] { return read_text_file(out_file).value_or("").find("ready-a") != std::string::npos; }));
    ASSERT_EQ(::kill(pane.vo_pid(), SIGTERM), 0);
    ASSERT_EQ(pane.wait_exit(), 128 + SIGTERM);
    pane.expect_modes_restored();
    EXPECT_EQ(read_text_file(out_file).value_or(""), "ready-a\r\ntyped\r\ntyped\r\n");
    EXPECT_EQ(read_text_file(pane.dir() + "/output").value_or(""), "");
  }
}

// Input from a file goes to the session as it is, Ctrl-b d included, and
// its end detaches; the terminal on standard output is laid out and reset
// as ever. With standard output redirected too, vo writes nothing but the
// session's bytes.
TEST(AttachEndToEnd, StandardInputNotATerminalIsForwardedUntilItEnds) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", "stty -echo; od -An -c; exec cat"});
  const PaneOptions piped{.redirects = "< in.txt", .files = {{"in.txt", "piped \002d still\n\x04"}}};
  {
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, piped);
    ASSERT_EQ(pane.wait_exit(), 0);
    pane.expect_modes_restored();
    const std::string out = pane.output_ending_with(terminal_reset_bytes());
    // The terminal on standard output still gets the layout.
    EXPECT_EQ(out.rfind("\0337\x1b[r\0338\033D\x1b[A\0337\x1b[1;23r\0338", 0), 0u) << quoted(out);
    EXPECT_NE(out.find("[vorsa attached;"), std::string::npos) << quoted(out);
    ASSERT_TRUE(wait_until([&] { return a->capture().find("002   d") != std::string::npos; })) << quoted(a->capture());
  }
  {
    // cat has the session's terminal by now.
    AttachPane pane(sandbox, {"attach", a->id.to_string(), "--history-bytes", "0"},
                    {.redirects = "< in.txt > out.bin", .files = {{"in.txt", "again \002d\n"}}});
    ASSERT_EQ(pane.wait_exit(), 0);
    pane.expect_modes_restored();
    EXPECT_EQ(read_text_file(pane.dir() + "/output").value_or("?"), "");
    EXPECT_EQ(read_text_file(pane.dir() + "/out.bin").value_or("?").find('\x1b'), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return a->capture().find("again \002d\r\n") != std::string::npos; }))
        << quoted(a->capture());
  }
}

// Inside a session (its id in VORSA_SESSION_ID, as its workload has it),
// every way of attaching refuses that session before it connects or prints
// anything: its output would come back to it as input.
TEST(AttachEndToEnd, TheSessionVoRunsInIsNeverAttached) {
  Sandbox sandbox;
  write_file(sandbox.config_file(), "default_engine = \"tool\"\n[engines.tool]\ncommand = [\"/bin/sh\"]\n");
  auto self = start_session(sandbox, "main", 10, greeter("self"));
  const std::string id = self->id.to_string();
  sandbox.set_env("VORSA_SESSION_ID", id);
  const std::string refusal =
      "vo: cannot attach to session \"main\" from inside it: output would loop back as input (session " + id + ")\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"attach", id}, {"attach", "--tag", "main"}, {"1"}, {"1", "main"}, {"-"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", sandbox.home(), VO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
  EXPECT_EQ(self->record()->phase, Phase::running);
  EXPECT_EQ(list_records(self->paths)->size(), 1u);
}

// A switch to the session vo runs in is refused in the status row and the
// attach stays where it was; n and p pass over that session.
TEST(AttachEndToEnd, ASwitchToTheSessionVoRunsInIsRefusedAndSteppedOver) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  auto b = start_session(sandbox, "b", 20, greeter("b"));
  auto c = start_session(sandbox, "c", 30, greeter("c"));
  AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.before = "export VORSA_SESSION_ID=" + c->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell -> cat [~]  |  1:c 2:b 3:a*"));
  t.keys({"C-b", "1"});
  ASSERT_TRUE(pane.said("cannot attach to session \"c\" from inside it: output would loop back as input"));
  t.type("still-a");
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return a->capture().find("still-a") != std::string::npos; }));
  EXPECT_EQ(c->capture().find("still-a"), std::string::npos);
  // Listing order c, b, a: forward from a wraps past c to b, and back.
  t.keys({"C-b", "n"});
  ASSERT_TRUE(pane.bar("b:shell -> cat [~]  |  1:c 2:b* 3:a"));
  t.keys({"C-b", "p"});
  ASSERT_TRUE(pane.bar("a:shell -> cat [~]  |  1:c 2:b 3:a*"));
  pane.detach_and_check();
}

// A closed standard stream is replaced by /dev/null before vo opens
// anything, so the connection to the worker is never descriptor 0 (read
// as keys, the session's output typed back into it) nor 2 (the banner sent
// to the worker as a frame, which ends the attach at once).
TEST(AttachEndToEnd, AClosedStandardStreamIsNeverTheConnection) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  {
    // Standard input closed reads as empty input: the screen is shown and
    // its end detaches, as at the end of piped input.
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.redirects = "<&-"});
    ASSERT_EQ(pane.wait_exit(), 0);
    pane.expect_modes_restored();
    const std::string out = pane.output_ending_with(terminal_reset_bytes());
    EXPECT_NE(out.find("ready-a"), std::string::npos) << quoted(out);
    EXPECT_TRUE(std::string_view(out).ends_with(terminal_reset_bytes())) << quoted(out);
  }
  {
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.redirects = "2>&-"});
    auto& t = pane.term();
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "a:shell -> cat [~]"); }));
    t.type("typed");
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return std::count(ls.begin(), ls.end(), "typed") == 2; }));
    pane.detach_and_check();
  }
  // Nothing of the session's output came back to it as input.
  const std::string session = a->capture();
  size_t greetings = 0;
  for (size_t at = session.find("ready-a"); at != std::string::npos; at = session.find("ready-a", at + 1)) ++greetings;
  EXPECT_EQ(greetings, 1u) << quoted(session);
}

// A standard input another program left non-blocking has nothing yet, not
// its end: the attach waits for input and forwards it until the real end.
TEST(AttachEndToEnd, ANonBlockingStandardInputIsWaitedFor) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  // Named members, not a structured binding: the lambdas below capture them.
  PipedClient piped = attach_on_pipes(a->id, true);
  Child& client = piped.child;
  UniqueFd& to_client = piped.to_client;
  UniqueFd& from_client = piped.from_client;
  ASSERT_EQ(::fcntl(from_client.get(), F_SETFL, O_NONBLOCK), 0);
  std::string shown;
  auto reads = [&](std::string_view text) {
    return wait_until([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(from_client.get(), buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
      return shown.find(text) != std::string::npos;
    });
  };
  ASSERT_TRUE(reads("ready-a")) << quoted(shown);
  // Each line is written once the one before has been taken: the client
  // has found standard input empty in between.
  for (const std::string line : {"first", "second"}) {
    ASSERT_EQ(::write(to_client.get(), (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
    ASSERT_TRUE(reads(line + "\r\n" + line + "\r\n")) << quoted(shown);
  }
  to_client.reset();
  EXPECT_EQ(client.wait(), 0);
}

// A program that addresses a row below its screen (top does on its way out,
// one row below) has the move clamped to its last row, as its own screen
// has it: the lines it prints next scroll above the bar instead of being
// written over it and painted away.
TEST(AttachEndToEnd, ARowBeyondTheSessionsIsItsLastRowAboveTheBar) {
  struct Case {
    const char* name;
    std::string moves;
  };
  std::vector<Case> cases = {
      {"a cursor position", "printf '\\033[99;1H'"},
      {"a vertical position", "printf '\\033[99d'"},
      {"a region reaching below", "printf '\\033[5;99r\\033[99;1H'"},
      {"a position cut across reads", "printf '\\033[9'; sleep 0.3; printf '9;1H'"},
  };
  if (run({"/bin/sh", "-c", "command -v top"}).exit_code() == 0) cases.push_back({"top", "TERM=xterm top -n 1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    auto a = start_session(
        sandbox, "a", 10,
        {"/bin/sh", "-c", "stty -echo; echo ready; read x; " + c.moves + "; echo after-1; echo after-2; exec cat"});
    AttachPane pane(sandbox, {"attach", a->id.to_string()});
    auto& t = pane.term();
    ASSERT_TRUE(pane.bar("a:shell"));
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([&](const auto& ls) {
      return only_last_row_is(ls, 24, "a:shell") && ls[20] == "after-1" && ls[21] == "after-2" && ls[22].empty() &&
             shows_own_screen(ls, *a);
    }));
    pane.detach_and_check();
  }
}

// Whatever the session writes on its last row below a smaller region,
// lines it inserts or deletes outside the region, characters it repeats,
// and screens it leaves and enters again in one read: the terminal shows
// the session's screen and the bar stays on the last row, alone. The session copies what the
// test writes into a FIFO to its terminal as it comes.
TEST(AttachEndToEnd, NothingTheSessionWritesReachesTheBar) {
  Sandbox sandbox;
  const std::string fifo = sandbox.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto a = start_session(
      sandbox, "a", 10,
      {"/bin/sh", "-c", "stty -opost -echo -icanon; echo ready; while :; do cat " + shell_quote(fifo) + "; done"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  // Kept open, so that the loop's cat reads every case and never an end.
  UniqueFd to_session;
  ASSERT_TRUE(wait_until([&] {
    to_session = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return to_session.get() >= 0;
  }));
  const auto write_case = [&](const std::string& bytes) {
    ASSERT_EQ(::write(to_session.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };

  const std::string at_end = "\x1b[1;10r\x1b[23;80HX";
  const std::string wide = "\x1b[1;10r\x1b[23;79H\xe4\xb8\x80";
  std::vector<std::string> cases = {
      "\x1b[1;10r\x1b[23;71HABCDEFGHIJ\x1b[23;80H\xe4\xb8\x80Z",  // a wide character that does not fit
      at_end + "\x1b[2\nmfox",                                    // a line feed inside a sequence
      at_end + "\033Efox",
      "\x1b[1;10r\x1b[23;1Hlast\x1b[M",
      "\x1b[1;10r\x1b[23;1Hlast\x1b[L",
      "\x1b[5;20r\x1b[2;1Habove\x1b[L",
      "\x1b[1;10r\033#8\x1b[23;1Hxy\n\nz",
      "\x1b[1;10r\x1b[23;75Hab\x1b[20b",  // a repetition that wraps
  };
  for (const std::string& before : {at_end, wide}) {
    for (const char* move : {"\n", "\v", "\f", "\033D", "\x1b[B", "\x1b[2B", "\x1b[e"}) {
      cases.push_back(before + move + "fox");
    }
    // What else ends the session's waiting to wrap, where tmux keeps it.
    for (const char* control : {"\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[J", "\x1b[X", "\x1b[P", "\x1b[@", "\b", "\x1b[D",
                                "\x1b[a", "\x1b[23d"}) {
      cases.push_back(before + control + "fox");
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(quoted(cases[i]));
    // Its name, written last on a row of its own, tells that it arrived.
    const std::string name = cat("case-", i);
    write_case("\x1b[r\x1b[H\x1b[2Jtop" + cases[i] + "\x1b[12;1H" + name);
    ASSERT_TRUE(t.wait_for([&](const auto& ls) {
      return ls.size() == 24 && ls[11].rfind(name, 0) == 0 && only_last_row_is(ls, 24, "a:shell") &&
             shows_own_screen(ls, *a);
    }));
  }

  // A repetition after a paint of the bar repeats the session's character.
  write_case("\x1b[r\x1b[H\x1b[2Jrep-x");
  ASSERT_TRUE(t.wait_for([&](const auto& ls) { return ls[0] == "rep-x" && only_last_row_is(ls, 24, "a:shell"); }));
  write_case("\x1b[4b");
  ASSERT_TRUE(t.wait_for([&](const auto& ls) { return ls[0] == "rep-xxxxx" && shows_own_screen(ls, *a); }));

  // On the alternate screen, left and entered again in one read, which
  // clears the bar: it is painted again before anything that follows.
  write_case("\x1b[r\x1b[?1049h\x1b[Halt");
  ASSERT_TRUE(t.wait_for([&](const auto& ls) { return ls[0] == "alt" && only_last_row_is(ls, 24, "a:shell"); }));
  const std::string again = "\x1b[?1049l\x1b[?1049hagain";
  write_case(again);
  ASSERT_TRUE(t.wait_for_text("again"));
  const std::string next = "\x1b[2;1Hnext";
  write_case(next);
  ASSERT_TRUE(t.wait_for([&](const auto& ls) {
    return ls[0] == "again" && ls[1] == "next" && only_last_row_is(ls, 24, "a:shell") && shows_own_screen(ls, *a);
  }));
  const std::string out = read_text_file(pane.dir() + "/output").value_or("");
  // The session's cursor follows its restore by leaving the screen.
  const size_t switched = out.find("\x1b[?1049hagain");
  ASSERT_NE(switched, std::string::npos);
  const size_t followed = out.find(next, switched);
  ASSERT_NE(followed, std::string::npos);
  EXPECT_NE(out.substr(switched, followed - switched).find("\x1b[7ma:shell"), std::string::npos)
      << quoted(out.substr(switched));
  pane.detach_and_check();
}

// Streams recorded from sessions whose terminal once showed something else
// (soft resets that tmux ignores, wide characters in the last column,
// regions, screens switched), each written in one write from a clean
// screen: the terminal's rows above the bar and its cursor are the
// session's, as its screen capture paints them.
TEST(AttachEndToEnd, RecordedStreamsLeaveTheTerminalAsTheSession) {
  for (const char* name : {"stream-seed90.bin", "stream-seed42.bin"}) {
    SCOPED_TRACE(name);
    const Result<std::string> stream = read_text_file(cat(VORSA_SOURCE_DIR, "/tests/data/attach/", name));
    ASSERT_TRUE(stream) << stream.error().to_string();
    Sandbox sandbox;
    const std::string fifo = sandbox.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto a =
        start_session(sandbox, "a", 10,
                      {"/bin/sh", "-c",
                       "stty -opost -echo -icanon -isig; echo ready; while :; do cat " + shell_quote(fifo) + "; done"});
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.rows = 30, .cols = 100});
    auto& t = pane.term();
    ASSERT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 30, "a:shell"); }));
    UniqueFd to_session;
    ASSERT_TRUE(wait_until([&] {
      to_session = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return to_session.get() >= 0;
    }));
    const auto write_all_at_once = [&](const std::string& bytes) {
      ASSERT_EQ(::write(to_session.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    write_all_at_once("\x1b[?1049h\x1b[2J\x1b[?1049l\x1b[Hclean");
    ASSERT_TRUE(t.wait_for_text("clean"));
    write_all_at_once(*stream);
    // The session's screen and cursor, from the capture painted on an
    // emulator of its size; tmux's cursor waiting to wrap stands past the
    // last column.
    std::vector<std::string> own;
    std::string own_cursor;
    const auto capture_own = [&] {
      const RunResult r = vo({"capture", "--screen", a->id.to_string()});
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      Terminal screen(29, 100);
      screen.feed(r.out);
      own = screen_rows(screen);
      const CursorPosition at = screen.cursor();
      own_cursor = cat(screen.pending_wrap() ? at.col + 1u : at.col, ",", at.row);
    };
    std::string cursor, differs;
    ASSERT_TRUE(t.wait_for([&](const auto& ls) {
      if (!last_row_is(ls, 30, "a:shell")) return false;
      capture_own();
      cursor = t.pane_format("#{cursor_x},#{cursor_y}");
      for (size_t i = 0; i < own.size(); ++i) {
        std::string shown = ls[i];
        shown.erase(shown.find_last_not_of(' ') + 1);
        differs = cat("row ", i + 1, ": ", vorsa::quoted(shown), ", the session's ", vorsa::quoted(own[i]));
        if (shown != own[i]) return false;
      }
      differs.clear();
      return cursor == own_cursor;
    })) << differs
        << "; cursor " << cursor << ", the session's " << own_cursor;
    pane.detach_and_check();
  }
}

// A session that saves its cursor, moves and restores it later finds it
// where it saved it, however many paints of the bar came in between.
TEST(AttachEndToEnd, TheBarLeavesTheSessionsSavedCursorAlone) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10,
                         {"/bin/sh", "-c",
                          "stty -echo; printf 'ready\\033[5;1H\\0337\\033[20;1Hmoved'; read x; printf '\\0338here'; "
                          "exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  // A paint after the save.
  t.keys({"C-b", "l"});
  ASSERT_TRUE(pane.said("no previous session]"));
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for([&](const auto& ls) {
    // The message may still stand or be gone again by now.
    const bool one_bar = only_last_row_is(ls, 24, "[no previous session]") || only_last_row_is(ls, 24, "a:shell");
    return one_bar && ls[4] == "here" && ls[19] == "moved" && shows_own_screen(ls, *a);
  }));
  pane.detach_and_check();
}

// A session that draws lines (G0 line drawing, or G1 shifted out) has the
// bar drawn in ASCII all the same, and however the attach ends, the shell
// afterwards prints ASCII.
TEST(AttachEndToEnd, TheSessionsCharacterSetNeitherDrawsTheBarNorOutlastsTheAttach) {
  struct Case {
    const char* name;
    std::string select;
    int signal;  // ends the attach, 0: the session exits
  };
  const std::vector<Case> cases = {
      {"G0, SIGTERM", "\\033(0", SIGTERM},
      {"G1 shifted out, the session exits", "\\033)0\\016", 0},
      {"G0, SIGHUP", "\\033(0", SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    auto a = start_session(sandbox, "a", 10,
                           {"/bin/sh", "-c", "stty -echo; printf 'ready\\n" + c.select + "lqqk\\n'; read x"});
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.after = "echo after-vo; exec sleep 60"});
    auto& t = pane.term();
    ASSERT_TRUE(t.wait_for_text("ready"));
    EXPECT_TRUE(t.wait_for([](const auto& ls) { return last_row_is(ls, 24, "\x1b[7ma:shell"); }, true));
    if (c.signal != 0) {
      ASSERT_EQ(::kill(pane.vo_pid(), c.signal), 0);
    } else {
      t.keys({"Enter"});
    }
    ASSERT_EQ(pane.wait_exit(), c.signal == 0 ? 0 : 128 + c.signal);
    EXPECT_TRUE(t.wait_for([](const auto& ls) { return std::count(ls.begin(), ls.end(), "after-vo") == 1; }, true));
  }
}

// Narrowed, a terminal rewraps its rows: the bar splits over two of them,
// long lines over several. After every change of size the terminal shows
// what a fresh attach shows: the session's screen and one bar. The session
// prints its size when it changes, so that each step waits for the
// session to have it.
TEST(AttachEndToEnd, AfterEveryResizeTheTerminalShowsTheSessionsScreenAndOneBar) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10,
                         {"/bin/sh", "-c",
                          "trap 'stty size' WINCH; seq -f line%g 1 8; printf '%070d\\n' 7; echo ready; "
                          "while :; do sleep 0.05; done"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  for (int round = 0; round < 3; ++round) {
    for (const uint16_t cols : {uint16_t{20}, uint16_t{80}}) {
      SCOPED_TRACE(cat("round ", round, ", ", cols, " columns"));
      t.resize(24, cols);
      ASSERT_TRUE(t.wait_for([&](const auto& ls) {
        const auto last_text =
            std::find_if(ls.rbegin() + 1, ls.rend(), [](const std::string& l) { return !l.empty(); });
        return only_last_row_is(ls, 24, "a:shell") && last_text != ls.rend() && *last_text == cat("23 ", cols) &&
               shows_own_screen(ls, *a) && std::count(ls.begin(), ls.end(), "ready") == 1;
      }));
    }
  }
  t.type("typed");
  ASSERT_TRUE(t.wait_for([&](const auto& ls) {
    return only_last_row_is(ls, 24, "a:shell") && shows_own_screen(ls, *a) &&
           std::any_of(ls.begin(), ls.end(), [](const std::string& l) { return l.ends_with("typed"); });
  }));
  pane.detach_and_check();
}

// The screen fetched after a size change, or at an attach, carries the
// scroll region the session's screen has, which is not always the last
// one the shell set: a resize resets it, and a bottom past the last row is
// clamped. Output written after it then scrolls the same rows on the
// terminal as in the session.
TEST(AttachEndToEnd, TheScreenSentCarriesTheSessionsOwnScrollRegion) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", "TERM=xterm PS1='$ ' exec bash --norc --noprofile -i"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  // The session's screen with the bar below it, these lines among its rows.
  const auto same_as_session = [&a](uint16_t rows, const std::vector<std::string>& lines) {
    return [&a, rows, lines](const std::vector<std::string>& ls) {
      return only_last_row_is(ls, rows, "a:shell") && shows_own_screen(ls, *a) &&
             std::all_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return std::find(ls.begin(), ls.end(), l) != ls.end(); });
    };
  };
  t.type("clear; seq 1 40; printf '\\e[1;20r'");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(same_as_session(24, {"40"})));
  t.keys({"C-l"});
  ASSERT_TRUE(t.wait_for([&](const auto& ls) { return ls[0] == "$" && same_as_session(24, {})(ls); }));
  t.type("seq 1 30");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(same_as_session(24, {"30"})));
  // The session's screen grows by two rows and loses the region.
  t.resize(26, 80);
  ASSERT_TRUE(t.wait_for(same_as_session(26, {"30"})));
  t.type("echo four; echo five");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(same_as_session(26, {"four", "five"})));
  // A region whose bottom is past the last row is the region down to it,
  // for a second client that attaches now too (at the same size, so that
  // nothing resets it).
  t.resize(24, 80);
  ASSERT_TRUE(t.wait_for(same_as_session(24, {"five"})));
  t.type("clear; printf '\\e[r\\e[3;99r'");
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for(same_as_session(24, {})));
  AttachPane second(sandbox, {"attach", a->id.to_string()});
  ASSERT_TRUE(second.term().wait_for(same_as_session(24, {})));
  second.term().type("seq 1 40");
  second.term().keys({"Enter"});
  for (AttachPane* p : {&second, &pane}) ASSERT_TRUE(p->term().wait_for(same_as_session(24, {"40"})));
  second.detach_and_check();
  pane.detach_and_check();
}

// The screen fetched again after a size change is taken wherever the
// session's output stands: inside a control sequence, a title, a character
// or a scroll region, the terminal is brought inside it too, and the rest
// of it finishes it there instead of showing as text.
TEST(AttachEndToEnd, AScreenFetchedInsideASequenceLeavesTheTerminalInsideIt) {
  struct Case {
    const char* name;
    std::string head;  // ends inside it, after a marker shown at once
    std::string tail;
    std::function<bool(const std::vector<std::string>&)> done;
  };
  const auto has_line = [](const std::string& line) {
    return [line](const std::vector<std::string>& ls) { return std::find(ls.begin(), ls.end(), line) != ls.end(); };
  };
  const std::vector<Case> cases = {
      {"a cursor position", "\\033[H\\033[2Jbefore\\033[12", ";40HX",
       [](const std::vector<std::string>& ls) { return ls[0] == "before" && ls[11] == std::string(39, ' ') + "X"; }},
      {"a title", "\\nosc-start\\033]2;ti", "tle\\007osc-done", has_line("osc-startosc-done")},
      {"a character", "\\nutf-\\303", "\\251-done", has_line("utf-\xc3\xa9-done")},
      {"a scroll region", "\\nregion-start\\033[5;10", "r\\033[10;1Hin\\n1\\n2\\n3", has_line("3")},
  };
  std::string script = "stty -echo; echo ready";
  for (const Case& c : cases) script += "; read x; printf '" + c.head + "'; read x; printf '" + c.tail + "'";
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", script + "; exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  const std::string markers[] = {"before", "osc-start", "utf-", "region-start"};
  uint16_t cols = 80;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for_text(markers[i]));
    // A size change: the screen is fetched again, the reset and the replay
    // written in one go.
    const size_t seen = read_text_file(pane.dir() + "/output").value_or("").size();
    cols = cols == 80 ? 90 : 80;
    t.resize(24, cols);
    ASSERT_TRUE(wait_until([&] {
      const std::string out = read_text_file(pane.dir() + "/output").value_or("");
      const size_t reset = out.find(terminal_reset_bytes(), seen);
      return reset != std::string::npos && out.find(markers[i], reset) != std::string::npos;
    }));
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([&](const auto& ls) {
      return ls.size() == 24 && c.done(ls) && only_last_row_is(ls, 24, "a:shell") && shows_own_screen(ls, *a);
    }));
  }
  pane.detach_and_check();
}

// A terminal larger than a session may be (262144 cells) is laid out for
// the largest session that fits: every column and as many rows as fit, the
// bar below them. So it is when the attach starts on one, and when the
// terminal grows past the limit while attached.
TEST(AttachEndToEnd, ATerminalLargerThanASessionMayBeShowsTheLargestThatFits) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10,
                         {"/bin/sh", "-c", "trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"});
  // The worker answers an attach at the largest size after filling both its
  // screens' cells, which an instrumented build on a loaded machine may take
  // longer for than vo's 3 s.
  const std::string patient = "export VORSA_TEST_CONTROL_TIMEOUT_MS=30000";
  {
    // The terminal's own size says 506 rows of 520 columns.
    AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.before = patient + "; stty rows 506 cols 520"});
    ASSERT_TRUE(wait_until([&] { return a->capture().find("504 520") != std::string::npos; })) << quoted(a->capture());
    pane.detach_and_check();
  }
  AttachPane pane(sandbox, {"attach", a->id.to_string()}, {.before = patient});
  auto& t = pane.term();
  ASSERT_TRUE(pane.bar("a:shell"));
  t.resize(506, 520);
  // The session says its new size last; one bar, on row 505.
  ASSERT_TRUE(t.wait_for([&](const auto& ls) {
    if (ls.size() != 506 || !only_last_row_is({ls.begin(), ls.begin() + 505}, 505, "a:shell")) return false;
    const auto said = std::find_if(ls.rbegin() + 2, ls.rend(), [](const std::string& l) { return !l.empty(); });
    return said != ls.rend() && *said == "504 520" && ls[505].empty() &&
           shows_own_screen({ls.begin(), ls.begin() + 505}, *a);
  }));
  pane.detach_and_check();
}

// A replay of raw history starts on the line after the banner.
TEST(AttachEndToEnd, AReplayOfHistoryStartsOnTheLineAfterTheBanner) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, {"/bin/sh", "-c", "printf 'first-line\\nsecond-line\\n'; exec cat"});
  AttachPane pane(sandbox, {"attach", a->id.to_string(), "--history-bytes", "100"});
  ASSERT_TRUE(pane.term().wait_for([](const auto& ls) {
    for (size_t i = 0; i + 2 < ls.size(); ++i) {
      if (ls[i].rfind("[vorsa attached;", 0) == 0) return ls[i + 1] == "first-line" && ls[i + 2] == "second-line";
    }
    return false;
  }));
  pane.detach_and_check();
}

// Renamed while attached, the session goes by its new tag on the bar.
TEST(AttachEndToEnd, TheBarFollowsARenameOfTheSession) {
  Sandbox sandbox;
  auto a = start_session(sandbox, "a", 10, greeter("a"));
  AttachPane pane(sandbox, {"attach", a->id.to_string()});
  ASSERT_TRUE(pane.bar("a:shell -> cat [~]"));
  const RunResult renamed = vo({"rename", a->id.to_string(), "--tag", "renamed"});
  ASSERT_EQ(renamed.exit_code(), 0) << renamed.err;
  ASSERT_TRUE(pane.bar("renamed:shell -> cat [~]"));
  pane.detach_and_check();
}

}  // namespace
}  // namespace vorsa::test
