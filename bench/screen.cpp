// Screen ingest: how fast ScreenTracker::process takes typical output
// (coloured text, some non-ASCII, cursor motion, erases and scrolling), fed
// in the PTY reader's 32 KiB chunks; and the same output through the
// attach client's SessionScreen.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "screen/screen_tracker.hpp"
#include "vo/attach/session_screen.hpp"

namespace {

std::string mixed_output(uint16_t rows, uint16_t cols) {
  static const char* const kColours[] = {"\x1b[0m",        "\x1b[01;34m",           "\x1b[32m", "\x1b[1;31m",
                                         "\x1b[38;5;208m", "\x1b[38;2;120;200;80m", "\x1b[7m",  "\x1b[0;4m"};
  static const char* const kWords[] = {
      "build",       "src/screen/terminal.cpp",  "ok",       "warning:", "\xe2\x9c\x93", "passed", "0.42s",
      "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "--verbose"};
  std::string out;
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (out.size() < (4u << 20)) {
    const uint32_t kind = next() % 16;
    if (kind == 0) {
      // A status-line style update: jump, erase, write, jump back.
      out += "\x1b[s\x1b[" + std::to_string(1 + next() % rows) + ";1H\x1b[K\x1b[7m status " + std::to_string(next()) +
             " \x1b[0m\x1b[u";
    } else if (kind == 1) {
      out += "\r\x1b[K[" + std::string(next() % 40, '#') + "]\r\n";  // progress bar
    } else {
      // A line of coloured words, wrapping at times, then a newline that
      // scrolls at the bottom.
      size_t width = 0;
      const size_t target = next() % (cols + cols / 2);
      while (width < target) {
        const char* w = kWords[next() % 10];
        out += kColours[next() % 8];
        out += w;
        out += ' ';
        width += std::string_view(w).size() + 1;
      }
      out += "\x1b[0m\r\n";
    }
  }
  return out;
}

void BM_ScreenProcess(benchmark::State& state) {
  const auto rows = static_cast<uint16_t>(state.range(0));
  const auto cols = static_cast<uint16_t>(state.range(1));
  const std::string data = mixed_output(rows, cols);
  auto tracker = vorsa::ScreenTracker::create(rows, cols).value();
  constexpr size_t kChunk = 32 * 1024;
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += kChunk) {
      benchmark::DoNotOptimize(tracker.process(std::string_view(data).substr(i, kChunk)));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ScreenProcess)->Args({24, 80})->Args({50, 200})->Unit(benchmark::kMillisecond);

// Plain ASCII text scrolling through the screen: the common fast path.
void BM_ScreenPlainText(benchmark::State& state) {
  std::string data;
  while (data.size() < (4u << 20)) data += "the quick brown fox jumps over the lazy dog 0123456789\r\n";
  auto tracker = vorsa::ScreenTracker::create(24, 80).value();
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ScreenPlainText)->Unit(benchmark::kMillisecond);

// A full repaint, as an attaching client gets it.
void BM_ScreenSnapshot(benchmark::State& state) {
  auto tracker = vorsa::ScreenTracker::create(50, 200).value();
  tracker.process(mixed_output(50, 200).substr(0, 1 << 20));
  for (auto _ : state) benchmark::DoNotOptimize(tracker.snapshot());
}
BENCHMARK(BM_ScreenSnapshot);

// Sequences whose work could grow far beyond their size: insert mode with
// a repeat of the largest count (every character inserted shifts the rest
// of the row), on one long row and on a screen of many.
void BM_ScreenInsertRepeat(benchmark::State& state) {
  const auto rows = static_cast<uint16_t>(state.range(0));
  const auto cols = static_cast<uint16_t>(state.range(1));
  auto tracker = vorsa::ScreenTracker::create(rows, cols).value();
  for (auto _ : state) benchmark::DoNotOptimize(tracker.process("\x1b[H\x1b[2J\x1b[4ha\x1b[65535b"));
}
BENCHMARK(BM_ScreenInsertRepeat)->Args({1, 65535})->Args({4, 65535})->Args({50, 5000})->Unit(benchmark::kMillisecond);

// A flood of full resets (ESC c, two bytes each) over a full screen.
void BM_ScreenFullResets(benchmark::State& state) {
  const auto rows = static_cast<uint16_t>(state.range(0));
  const auto cols = static_cast<uint16_t>(state.range(1));
  auto tracker = vorsa::ScreenTracker::create(rows, cols).value();
  std::string page;
  for (uint32_t r = 0; r < rows; ++r) page += "\x1b[" + std::to_string(r + 1) + ";1H" + std::string(cols, 'x');
  std::string resets;
  for (int i = 0; i < 200; ++i)
    resets +=
        "\x1b"
        "c";
  for (auto _ : state) {
    state.PauseTiming();
    tracker.process(page);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tracker.process(resets));
  }
}
BENCHMARK(BM_ScreenFullResets)->Args({512, 512})->Args({100, 400})->Unit(benchmark::kMillisecond);

// The attach client's side: session output on its way to a 50x200
// terminal with a status bar (49 rows for the session), through the row
// clamp and the emulator that follows what the terminal shows. Plain
// 100-byte lines (what bench/attach bursts) and the mixed output above, in
// the 32 KiB chunks the worker sends.
void BM_AttachRelay(benchmark::State& state) {
  std::string data;
  if (state.range(0) == 0) {
    const std::string line = std::string("0123456789").append(90, 'x').substr(0, 99) + "\n";
    while (data.size() < (4u << 20)) data += line;
  } else {
    data = mixed_output(49, 200);
  }
  vorsa::SessionScreen screen;
  screen.start(49, 200);
  constexpr size_t kChunk = 32 * 1024;
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += kChunk) {
      benchmark::DoNotOptimize(screen.relay(std::string_view(data).substr(i, kChunk)));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_AttachRelay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
