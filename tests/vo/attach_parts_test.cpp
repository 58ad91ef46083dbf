// The attach client's pieces on their own: the input scanner, the status
// text and its fitting, the status row's paint, the layout, the shared
// terminal writer, the choice of a switch target, the signal handling and
// the terminal reset.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/display.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/fd.hpp"
#include "screen/screen_test_util.hpp"
#include "screen/terminal.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"
#include "vo/attach/attach_signals.hpp"
#include "vo/attach/attach_state.hpp"
#include "vo/attach/input_scanner.hpp"
#include "vo/attach/session_output.hpp"
#include "vo/attach/session_switch.hpp"
#include "vo/attach/status_bar.hpp"
#include "vo/attach/terminal_guard.hpp"
#include "vo/attach/terminal_layout.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// ---- input scanner -------------------------------------------------------

InputAction data(std::string bytes) { return InputData{std::move(bytes)}; }
InputAction sw(SwitchKind kind, uint64_t number = 0) { return InputSwitch{kind, number}; }
const InputAction kDetach = InputDetach{};

TEST(InputScanner, SplitsReadsIntoDataAndHotkeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<InputAction> expected;  // of all reads together
  };
  const std::vector<Case> cases = {
      {"plain bytes", {"abc"}, {data("abc")}},
      {"switch between data", {"abc\002ndef"}, {data("abc"), sw(SwitchKind::next), data("def")}},
      {"prefix at the end of one read, d in the next", {"ab\002", "d"}, {data("ab"), kDetach}},
      {"detach drops the rest of the read", {"\002dxyz"}, {kDetach}},
      {"ctrl-b ctrl-b sends one and arms again", {"\002\002"}, {data("\002")}},
      {"ctrl-b ctrl-b d", {"\002\002d"}, {data("\002"), kDetach}},
      {"ctrl-b 0 goes through", {"\0020"}, {data("\0020")}},
      {"ctrl-b x goes through", {"\002x"}, {data("\002x")}},
      {"ctrl-b NUL goes through", {std::string("\002\0", 2)}, {data(std::string("\002\0", 2))}},
      {"every switch key",
       {"\002n\002p\002N\002P\002l\0021\0025\0029"},
       {sw(SwitchKind::next), sw(SwitchKind::previous), sw(SwitchKind::next_all), sw(SwitchKind::previous_all),
        sw(SwitchKind::last), sw(SwitchKind::number, 1), sw(SwitchKind::number, 5), sw(SwitchKind::number, 9)}},
  };
  for (const Case& c : cases) {
    InputScanner scanner;
    std::vector<InputAction> got;
    for (const std::string& r : c.reads) {
      for (InputAction& a : scanner.scan(r)) got.push_back(std::move(a));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(InputScanner, APrefixEndingAReadEmitsNothingAndStaysArmed) {
  InputScanner scanner;
  EXPECT_TRUE(scanner.scan("\002").empty());
  EXPECT_TRUE(scanner.prefix_pending());
  EXPECT_EQ(scanner.scan("5"), std::vector<InputAction>{sw(SwitchKind::number, 5)});
  EXPECT_FALSE(scanner.prefix_pending());
}

// ---- status text ---------------------------------------------------------

TEST(StatusBarText, FormatsByteCounts) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0B"},           {1023, "1023B"},      {1024, "1K"},         {1536, "2K"},
      {2560, "2K"},        {3584, "4K"},         {1048575, "1024K"},   {1048576, "1M"},
      {536870912, "512M"}, {1073741824, "1.0G"}, {1610612736, "1.5G"}, {2147483648, "2.0G"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(StatusBarText, FitsToExactlyTheWidthAtClusterBoundaries) {
  struct Case {
    std::string text;
    size_t width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", 5, "abc  "},
      {"abcdef", 3, "abc"},
      {"", 3, "   "},
      {"abc", 0, "a"},         // width 0 counts as 1
      {"ab\u4e2d", 3, "ab "},  // a wide character never straddles the edge
      {"a\u4e2d", 3, "a\u4e2d"},
      {"e\u0301x", 1, "e\u0301"},   // a cluster stays whole
      {"ab\u0301", 2, "ab\u0301"},  // a combining mark joins its base at the edge
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_or_truncate(c.text, c.width), c.expected) << c.text << " " << c.width;
}

class StatusTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p);
    paths_ = *p;
  }
  SessionRecord record(const std::string& workspace, const std::string& tag, Phase phase, bool alive) {
    return test::placed_record(
        paths_, workspace, tag, phase, ++clock_,
        alive ? std::optional<uint32_t>(static_cast<uint32_t>(::getpid())) : std::optional<uint32_t>(test::gone_pid()));
  }
  test::Sandbox sandbox_;
  Paths paths_;
  uint64_t clock_ = 1;
};

// A worker's status answer as the client reads it.
std::optional<StatusResult> status_answer(const std::optional<nlohmann::json>& status) {
  if (!status) return std::nullopt;
  return read_result<op::Status>(*status).value();
}

TEST_F(StatusTextTest, NamesSessionForegroundMemoryAndTheWorkspacesSessions) {
  SessionRecord api = record("/home/u/src/app", "api", Phase::running, true);
  api.engine = "claude";
  api.profile = "work";
  api.limits.memory_bytes = 2147483648;
  const SessionRecord docs = record("/home/u/src/app", "docs", Phase::exited, false);
  const SessionRecord old = record("/home/u/src/app", "old", Phase::running, false);
  const SessionRecord elsewhere = record("/srv", "other", Phase::running, true);
  const nlohmann::json status = {{"foreground_command", "vim"}, {"cgroup", {{"memory_current", 536870912}}}};
  EXPECT_EQ(compose_status_text(api, status_answer(status), std::vector{api, docs, elsewhere, old}, "/home/u"),
            "api:claude/work -> vim [~/src/app]  mem 512M/2.0G  |  1:api* 2:docs(exited) 3:old(broken)");
}

TEST_F(StatusTextTest, LeavesOutWhatItCouldNotLearn) {
  SessionRecord alone = record("/w", "solo", Phase::running, true);
  alone.command = {"/usr/bin/node"};
  struct Case {
    std::optional<nlohmann::json> status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "solo:shell [/w]"},
      {nlohmann::json{{"foreground_command", "zsh"}}, "solo:shell [/w]"},
      {nlohmann::json{{"foreground_command", "node"}}, "solo:shell [/w]"},
      {nlohmann::json{{"cgroup", {{"memory_current", nullptr}}}}, "solo:shell [/w]"},
      {nlohmann::json{{"cgroup", {{"memory_current", 1024}}}}, "solo:shell [/w]  mem 1K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compose_status_text(alone, status_answer(c.status), std::vector{alone}, std::nullopt), c.expected);
  }
}

// ---- paint and layout ----------------------------------------------------

// A shared attach state writing into a pipe, and what came out of it, on a
// clock the test moves.
class PaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = UniqueFd(p[0]);
    write_end_ = UniqueFd(p[1]);
    auto paths = Paths::discover();
    ASSERT_TRUE(paths);
    SessionRecord r = test::placed_record(*paths, sandbox_.home(), "t", Phase::running, 1, std::nullopt);
    s_ = std::make_shared<AttachShared>(write_end_.get(), *paths, r, std::nullopt, [this] { return now_; });
    s_->composed.set(ComposedText{r.id, "t:shell [~]"});
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  bool paint(bool force) { return draw_status_bar(*s_, force, StatusQueries::cached); }

  test::Sandbox sandbox_;
  UniqueFd read_end_, write_end_;
  AttachClock::time_point now_ = AttachClock::time_point{} + 1h;
  std::shared_ptr<AttachShared> s_;
};

TEST_F(PaintTest, LayoutKeepsTheLastRowFromThreeRowsOn) {
  struct Case {
    uint16_t rows;
    std::string bytes;
    bool status;
  };
  // From three rows on, the cursor is lifted off the last row (index, then
  // up, with the region the whole screen) before the region is set.
  for (const Case& c : std::vector<Case>{{1, "\0337\x1b[r\0338", false},
                                         {2, "\0337\x1b[r\0338", false},
                                         {3, "\0337\x1b[r\0338\033D\x1b[A\0337\x1b[1;2r\0338", true},
                                         {24, "\0337\x1b[r\0338\033D\x1b[A\0337\x1b[1;23r\0338", true}}) {
    apply_terminal_layout(*s_, c.rows, 80);
    EXPECT_EQ(drain(), c.bytes) << c.rows;
    const TermGeom g = s_->geometry.get();
    EXPECT_EQ(g.rows, c.rows);
    EXPECT_EQ(g.cols, 80);
    EXPECT_EQ(g.status_enabled, c.status);
  }
}

TEST_F(PaintTest, ALayoutErasesTheBarItLeavesAboveTheLastRow) {
  struct Step {
    uint16_t rows;
    bool paint_after;
    std::optional<uint16_t> erased;  // the row whose old bar the layout erases
  };
  const std::vector<Step> steps = {
      {24, true, std::nullopt},
      {24, false, std::nullopt},  // the same rows: the bar is painted over
      {30, true, 24},             // grown: the old bar is among the session's rows
      {20, false, std::nullopt},  // shrunk: the old bar is gone or moved
      {30, true, std::nullopt},   // nothing was painted at 20
      {2, false, std::nullopt},   // no bar at all
      {24, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rows);
    apply_terminal_layout(*s_, step.rows, 80);
    const std::string out = drain();
    const std::string erase = "\x1b[0m\x1b[" + std::to_string(step.erased.value_or(0)) + ";1H\x1b[2K";
    if (step.erased) {
      EXPECT_EQ(out.rfind("\0337\x1b[r" + erase + "\0338", 0), 0u) << quoted(out);
    } else {
      EXPECT_EQ(out.find("\x1b[2K"), std::string::npos) << quoted(out);
    }
    if (step.paint_after) {
      EXPECT_TRUE(paint(true));
      drain();
    }
  }
}

TEST_F(PaintTest, PaintsOnlyWhatChangedUnlessForced) {
  EXPECT_FALSE(paint(true)) << "no layout yet";
  EXPECT_EQ(drain(), "");
  apply_terminal_layout(*s_, 24, 12);
  drain();
  // Painted with the region the whole screen, so that the row counts from
  // the screen's top even in origin mode, in ASCII; the region is set after
  // it. Until the session's screen is followed, the cursor is saved and
  // restored around it.
  EXPECT_TRUE(paint(false));
  EXPECT_EQ(drain(), "\0337\x1b[r\x1b[24;1H\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7mt:shell [~] \x1b[0m\x1b[1;23r\0338");
  EXPECT_FALSE(paint(false));
  // Followed, the session's region and cursor are put back from there, and
  // the terminal's save slot is left to the session.
  ASSERT_TRUE(replace_screen(*s_, "ab"));
  drain();
  EXPECT_TRUE(paint(false));
  EXPECT_EQ(drain(), "\x1b[r\x1b[24;1H\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7mt:shell [~] \x1b[0m\x1b[1;23r\x1b[1;3H");
  EXPECT_FALSE(paint(false));
  EXPECT_TRUE(paint(true));
  drain();

  // The workload's own region is put back by every paint; one covering the
  // whole content area is none.
  ASSERT_TRUE(relay_output(*s_, "\x1b[5;20r"));
  drain();
  EXPECT_TRUE(paint(false));
  EXPECT_EQ(drain(), "\x1b[r\x1b[24;1H\x1b[0m\x1b[2K\x1b(B\x0f\x1b[7mt:shell [~] \x1b[0m\x1b[5;20r\x1b[1;1H");
  ASSERT_TRUE(relay_output(*s_, "\x1b[1;23r"));
  drain();
  EXPECT_TRUE(paint(false));
  EXPECT_NE(drain().find("\x1b[0m\x1b[1;23r\x1b[1;1H"), std::string::npos);

  // A transient message wins while it is young, and is cleared once old.
  s_->transient.set(Transient{"no previous session", now_});
  now_ += 1000ms;
  EXPECT_TRUE(paint(false));
  EXPECT_NE(drain().find("\x1b[7m[no previous\x1b[0m"), std::string::npos);
  now_ += 1000ms;
  EXPECT_TRUE(paint(false));
  EXPECT_NE(drain().find("\x1b[7mt:shell [~] \x1b[0m"), std::string::npos);
  EXPECT_FALSE(s_->transient.get().has_value());
}

// The bar is one row of the session's own text (a foreground program's
// name, tags, the workspace): its control characters are shown, line feed
// and tab as well, and none of them reaches the terminal.
TEST_F(PaintTest, TheBarShowsControlCharactersOnOneRow) {
  apply_terminal_layout(*s_, 24, 40);
  drain();
  s_->composed.set(ComposedText{s_->record.get().id, "t:shell -> a\x1b]0;x\x07\tb\nc\x7f [~]"});
  EXPECT_TRUE(paint(true));
  const std::string out = drain();
  const size_t start = out.find("\x1b[7m") + 4;
  const std::string bar = out.substr(start, out.find("\x1b[0m", start) - start);
  EXPECT_EQ(bar, "t:shell -> a\u241b]0;x\u2407\u2409b\u240ac\u2421 [~]" + std::string(13, ' ')) << quoted(out);
}

// A terminal fed everything the attach writes (the layout, the session's
// output, paints of the bar between any two chunks of it) shows the
// session's screen above the bar: rows addressed beyond the session's land
// on its last row, the session's saved cursor and character sets survive
// the paints, the bar is drawn in ASCII whatever set the session uses, and
// a paint waits while the output stopped inside a sequence or character
// (one held back waits too when the emulator executed a control in it).
TEST_F(PaintTest, TheTerminalShowsTheSessionsScreenAboveTheBarAcrossPaints) {
  apply_terminal_layout(*s_, 24, 40);
  ASSERT_TRUE(replace_screen(*s_, ""));
  Terminal terminal(24, 40);
  terminal.feed(drain());
  Terminal session(23, 40);
  struct Chunk {
    std::string bytes;
    bool paints;  // a paint right after it goes out
  };
  const std::vector<Chunk> chunks = {
      {"ready\r\n\x1b[5;3H\x1b[1;31m\x1b"
       "7\x1b[0m\x1b[20;1H",
       true},
      {"\x1b(0lqqk\x1b)0\x0e", true},
      {"xx\x0f\x1b[99;1Hlast\r\n", true},
      {"below\r\n\x1b[?2", false},  // stops inside a private sequence
      {"5h\xe4\xb8", false},        // and inside a character
      {"\xad\x1b[9", true},         // inside a position, which is held back
      {"9d\x1b"
       "8saved\x1b[4h",
       true},
      {"\r\nab\x1b[2\n", false},  // inside a held position, after a line feed it executed
      {"mcd", true},
      {"\x1b[40Gx", true},  // waits to wrap at the last column
  };
  bool owed = false;
  for (const Chunk& chunk : chunks) {
    SCOPED_TRACE(quoted(chunk.bytes));
    session.feed(chunk.bytes);
    auto relayed = relay_output(*s_, chunk.bytes);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->paint_owed, owed && chunk.paints);
    if (relayed->paint_owed) {
      EXPECT_TRUE(paint(true));
    }
    terminal.feed(drain());
    EXPECT_EQ(paint(true), chunk.paints);
    owed = !chunk.paints;
    terminal.feed(drain());
    EXPECT_LT(terminal.cursor().row, 23);
  }
  // The session carries on in both.
  const std::string more =
      "y\x1b"
      "8z\r\n";
  session.feed(more);
  terminal.feed(relay_output(*s_, more)->bytes);
  std::vector<std::string> shown = test::screen_rows(terminal);
  EXPECT_EQ(shown.back(), "t:shell [~]");
  shown.pop_back();
  EXPECT_EQ(shown, test::screen_rows(session));
  EXPECT_EQ(terminal.cursor(), session.cursor());
  EXPECT_EQ(terminal.pen(), session.pen());
  EXPECT_EQ(terminal.insert_mode(), session.insert_mode());
}

// A paint that the output stopped inside a sequence puts off is owed only
// when it would draw something: a tick that finds the bar as drawn leaves
// nothing for the frame loop to paint once the sequence ends.
TEST_F(PaintTest, OnlyAPaintThatWouldDrawIsOwedWhileTheOutputIsInsideASequence) {
  apply_terminal_layout(*s_, 24, 40);
  ASSERT_TRUE(replace_screen(*s_, ""));
  ASSERT_TRUE(paint(true));
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    if (changed) s_->composed.set(ComposedText{s_->record.get().id, "t:shell [~] 2"});
    ASSERT_TRUE(relay_output(*s_, "x\x1b[?2"));
    drain();
    EXPECT_FALSE(paint(false));
    EXPECT_EQ(drain(), "");
    auto relayed = relay_output(*s_, "5h");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->paint_owed, changed);
  }
}

// Laid out again once its size changed, a terminal whose session's screen
// is followed gets the session's region and cursor from there: the save
// slot stays the session's.
TEST_F(PaintTest, ALayoutAfterAResizeLeavesTheSaveSlotToTheSession) {
  apply_terminal_layout(*s_, 24, 40);
  ASSERT_TRUE(replace_screen(*s_,
                             "\x1b[3;3H\x1b"
                             "7\x1b[10;5Hx"));
  drain();
  s_->screen.with([](SessionScreen& screen) { screen.resize(29, 40); });
  apply_terminal_layout(*s_, 30, 40);
  const std::string layout = drain();
  EXPECT_EQ(layout, "\x1b[r\x1b[1;29r\x1b[10;6H");
  EXPECT_TRUE(s_->geometry.get().status_enabled);
}

TEST_F(PaintTest, NothingIsPaintedAfterTheReset) {
  apply_terminal_layout(*s_, 24, 80);
  drain();
  { TerminalUiGuard guard(s_->term_out); }
  EXPECT_EQ(drain(), terminal_reset_bytes());
  EXPECT_TRUE(paint(true));  // it thinks it painted; nothing reaches the terminal
  apply_terminal_layout(*s_, 30, 80);
  EXPECT_EQ(drain(), "");
}

TEST(SharedOutput, WholeWritesNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  // Chunks far above the pipe's atomic size: only the lock keeps them whole.
  constexpr size_t kChunk = 200000;
  constexpr int kThreads = 4, kPerThread = 5;
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  {
    SharedOutput out(write_end.get());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        const std::string chunk(kChunk, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(out.write_locked(chunk));
      });
    }
    for (auto& w : writers) w.join();
  }
  write_end.reset();
  reader.join();
  ASSERT_EQ(collected.size(), kChunk * kThreads * kPerThread);
  std::map<char, int> chunks;
  for (size_t at = 0; at < collected.size(); at += kChunk) {
    const char c = collected[at];
    EXPECT_EQ(collected.compare(at, kChunk, std::string(kChunk, c)), 0) << "chunk at " << at << " is mixed";
    ++chunks[c];
  }
  EXPECT_EQ(chunks.size(), static_cast<size_t>(kThreads));
}

TEST(SharedOutput, NothingGetsThroughAfterTheFinalWrite) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  SharedOutput out(write_end.get());
  ASSERT_TRUE(out.write_locked("before "));
  ASSERT_TRUE(out.write_final("reset"));
  EXPECT_TRUE(out.write_locked("painted later"));
  EXPECT_TRUE(out.write_final("reset again"));
  write_end.reset();
  auto got = read_to_end(read_end.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "before reset");
}

// The screen of a switched-to session goes out as one write, whose failure
// is the caller's to act on: a terminal that cannot take it ends the attach.
TEST_F(PaintTest, ReplacingTheScreenWritesTheResetLayoutAndReplayOrReportsTheFailure) {
  apply_terminal_layout(*s_, 24, 80);
  drain();
  ASSERT_TRUE(replace_screen(*s_, "replayed"));
  const std::string out = drain();
  EXPECT_EQ(out.rfind(terminal_reset_bytes(), 0), 0u) << quoted(out);
  EXPECT_NE(out.find("\x1b[1;23r"), std::string::npos) << quoted(out);
  EXPECT_TRUE(out.ends_with("replayed")) << quoted(out);

  auto read_only = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(read_only);
  AttachShared unwritable(read_only->get(), s_->paths, s_->record.get());
  auto failed = replace_screen(unwritable, "replayed");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_os(EBADF)) << failed.error().to_string();
}

// A terminal larger than a session may be (262144 cells) is laid out in its
// top rows: the session's rows at full width, and the status row below them.
TEST(AttachedSize, KeepsTheSessionWithinTheCellLimit) {
  struct Case {
    WindowSize terminal;
    bool status_row;
    WindowSize laid_out;
  } cases[] = {
      {{24, 80}, true, {24, 80}},      {{506, 520}, true, {505, 520}},     {{506, 520}, false, {504, 520}},
      {{505, 520}, true, {505, 520}},  {{65535, 65535}, true, {5, 65535}}, {{2, 65535}, true, {2, 65535}},
      {{65535, 4}, false, {65535, 4}},
  };
  for (const Case& c : cases) {
    const WindowSize got = attached_size(c.terminal, c.status_row);
    EXPECT_EQ(got, c.laid_out) << c.terminal.rows << "x" << c.terminal.cols << " -> " << got.rows << "x" << got.cols;
  }
}

TEST(TerminalReset, IsTheEightyEightBytesThenTheWritingAndKeyboardModes) {
  const std::string_view bytes = terminal_reset_bytes();
  ASSERT_EQ(bytes.substr(0, 88),
            "\x1b[?1049l\x1b>\x1b[?1l\x1b[?2004l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l"
            "\x1b[r\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  // Autowrap on, insert mode off, origin mode off, ASCII in G0 and G1 and
  // G0 in use; then the keyboard.
  EXPECT_EQ(bytes.substr(88),
            "\x1b[?7h\x1b[4l\x1b[?6l\x1b(B\x1b)B\x0f"
            "\x1b[?1049h\x1b[<255u\x1b[?1049l\x1b[<255u\x1b[>4m\x1b[?1004l");
}

// ---- switch targets ------------------------------------------------------

class SwitchTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p);
    paths_ = *p;
  }
  // A record whose worker is this process and whose socket file exists
  // (attachable), or one that check_worker_reachable refuses.
  SessionRecord add(const std::string& workspace, const std::string& tag, bool attachable = true) {
    SessionRecord r = test::placed_record(paths_, workspace, tag, attachable ? Phase::running : Phase::exited, ++clock_,
                                          static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(ensure_private_dir(paths_.runtime_session(r.id)));
    test::write_file(r.socket_path, "");
    return r;
  }
  std::vector<WorkspaceGroup> groups(const std::vector<SessionRecord>& newest_first) {
    return group_by_workspace(newest_first);
  }
  std::string target(const std::vector<WorkspaceGroup>& g, const SessionRecord& current, SwitchKind kind,
                     uint64_t number = 0, std::optional<Uuid> previous = std::nullopt) {
    auto t = pick_switch_target(g, current, previous, kind, number, std::nullopt);
    return t ? t->tag : t.error().to_string();
  }
  test::Sandbox sandbox_;
  Paths paths_;
  uint64_t clock_ = 1;
};

TEST_F(SwitchTargetTest, WalksWrapsAndSkipsWhatCannotBeAttached) {
  const SessionRecord a = add("/w", "a"), b = add("/w", "b", false), c = add("/w", "c");
  const SessionRecord x = add("/x", "x");
  const auto g = groups({a, b, c, x});  // listing order: a, b, c in /w
  EXPECT_EQ(target(g, a, SwitchKind::next), "c");
  EXPECT_EQ(target(g, a, SwitchKind::previous), "c");
  EXPECT_EQ(target(g, c, SwitchKind::next), "a");
  EXPECT_EQ(target(g, c, SwitchKind::next_all), "x");
  EXPECT_EQ(target(g, x, SwitchKind::next_all), "a");
  EXPECT_EQ(target(g, a, SwitchKind::previous_all), "x");
  EXPECT_EQ(target(g, x, SwitchKind::next), "no other running session in this workspace");
  EXPECT_EQ(target(groups({x}), x, SwitchKind::next_all), "no other running session");
  // The number names a position, whatever stands there.
  EXPECT_EQ(target(g, a, SwitchKind::number, 2), "b");
  EXPECT_EQ(target(g, a, SwitchKind::number, 1), "a");
  EXPECT_EQ(target(g, a, SwitchKind::number, 4), "no session 4 here: this workspace has 3 session(s)");
  EXPECT_EQ(target(g, a, SwitchKind::last), "no previous session");
  EXPECT_EQ(target(g, a, SwitchKind::last, 0, x.id), "x");
  EXPECT_EQ(target(g, a, SwitchKind::last, 0, Uuid::new_v4()), "previous session is gone");
  SessionRecord stray = a;
  stray.workspace = "/nowhere";
  EXPECT_EQ(target(g, stray, SwitchKind::next), "current workspace has no sessions");
  EXPECT_EQ(target(g, stray, SwitchKind::number, 1), "current workspace has no sessions");
}

TEST_F(SwitchTargetTest, ACurrentSessionMissingFromTheListStartsBesidePositionZero) {
  const SessionRecord a = add("/w", "a"), b = add("/w", "b"), c = add("/w", "c");
  const SessionRecord gone = add("/w", "gone");
  EXPECT_EQ(walk_group({a, b, c}, gone.id, false, std::nullopt)->tag, "b");
  EXPECT_EQ(walk_group({a, b, c}, gone.id, true, std::nullopt)->tag, "c");
  EXPECT_FALSE(walk_group({}, gone.id, false, std::nullopt));
}

// A frame loop whose stream ended waits for a switch being prepared: it is
// woken when the switch is published or given up, never left to its bound.
TEST_F(SwitchTargetTest, AnEndedStreamWaitsForTheSwitchBeingPreparedAndNoLonger) {
  const SessionRecord a = add("/w", "a"), b = add("/w", "b");
  AttachShared s(STDOUT_FILENO, paths_, a);
  const auto started = AttachClock::now();
  constexpr auto kBound = std::chrono::milliseconds(60000);
  EXPECT_FALSE(s.wait_for_switch(kBound)) << "no switch is being prepared";
  for (bool published : {true, false}) {
    s.begin_switch();
    std::thread input([&] {
      if (published) s.publish_switch(SwitchOutcome{b, "replay", UniqueFd()});
      s.end_switch();
    });
    const std::optional<SwitchOutcome> outcome = s.wait_for_switch(kBound);
    input.join();
    EXPECT_EQ(outcome.has_value(), published);
    if (outcome) {
      EXPECT_EQ(outcome->record.tag, "b");
    }
  }
  EXPECT_LT(AttachClock::now() - started, kBound / 2);
}

// ---- signals -------------------------------------------------------------

struct sigaction disposition(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now;
}

TEST(AttachSignals, TheFirstSignalStopsTheAttachAndTheDispositionsComeBack) {
  for (int sig : kAttachSignals) ASSERT_EQ(disposition(sig).sa_handler, SIG_DFL);
  std::atomic<int> stops{0};
  auto bridge = AttachSignals::install([&] { stops++; });
  ASSERT_TRUE(bridge) << bridge.error().to_string();
  for (int sig : kAttachSignals) {
    const struct sigaction now = disposition(sig);
    EXPECT_EQ(now.sa_handler, signal_bridge_handler);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << "interrupted calls must come back with EINTR";
  }
  ::raise(SIGTERM);
  ::raise(SIGINT);
  ASSERT_TRUE(test::wait_until([&] { return stops.load() == 1; }));
  (*bridge)->stop_and_restore();
  EXPECT_EQ((*bridge)->signal(), SIGTERM) << "the first signal wins";
  EXPECT_EQ(stops.load(), 1);
  for (int sig : kAttachSignals) EXPECT_EQ(disposition(sig).sa_handler, SIG_DFL);
  (*bridge)->stop_and_restore();  // a second stop does nothing
}

TEST(AttachSignals, AnIgnoredSignalStaysIgnored) {
  ::signal(SIGHUP, SIG_IGN);
  {
    auto bridge = AttachSignals::install([] {});
    ASSERT_TRUE(bridge);
    EXPECT_EQ(disposition(SIGHUP).sa_handler, signal_bridge_handler);
  }
  EXPECT_EQ(disposition(SIGHUP).sa_handler, SIG_IGN);
  ::signal(SIGHUP, SIG_DFL);
}

TEST(AttachSignals, AFailedInstallPutsBackWhatItChanged) {
  static std::vector<int> calls;
  calls.clear();
  auto failing_third = [](int sig, const struct sigaction* act, struct sigaction* old) -> int {
    if (act && act->sa_handler == signal_bridge_handler) {
      calls.push_back(sig);
      if (sig == SIGQUIT) {
        errno = EINVAL;
        return -1;
      }
    } else {
      calls.push_back(-sig);  // a restore
    }
    return ::sigaction(sig, act, old);
  };
  auto bridge = AttachSignals::install([] {}, failing_third);
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().to_string(), "install attach signal 3: Invalid argument (os error 22)");
  EXPECT_EQ(calls, (std::vector<int>{SIGTERM, SIGHUP, SIGQUIT, -SIGHUP, -SIGTERM}));
  for (int sig : kAttachSignals) EXPECT_EQ(disposition(sig).sa_handler, SIG_DFL);
  // The handler reaches no bridge any more: a signal now does nothing at all.
  signal_bridge_handler(SIGTERM);
}

}  // namespace
}  // namespace vorsa
