// The worker's output path: bytes read from the pseudo-terminal master go
// through the output hub (history append, screen tracker at 24x80, one
// subscriber drained by its own thread), against the same bytes read from a
// bare pseudo-terminal.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/history/history.hpp"
#include "lib/sys/pty.hpp"
#include "worker/output_hub.hpp"

namespace {

using namespace vorsa;

// Typical agent output: lines of text with a few colour changes.
std::string sample_output() {
  std::string out;
  for (int i = 0; out.size() < 65536; ++i) {
    out += "line " + std::to_string(i) +
           ": the quick brown fox jumps over the lazy dog \x1b[32mok\x1b[0m \x1b[1mbold\x1b[0m tail\r\n";
  }
  return out;
}

// A pseudo-terminal in raw mode with a thread that keeps writing the sample
// to its slave until stopped.
struct Source {
  PtyPair pty;
  std::atomic<bool> stop{false};
  std::thread writer;

  Source() : pty(open_pty(24, 80).value()) {
    termios t{};
    tcgetattr(pty.slave.get(), &t);
    cfmakeraw(&t);
    tcsetattr(pty.slave.get(), TCSANOW, &t);
    writer = std::thread([this] {
      std::string data = sample_output();
      while (!stop.load()) {
        if (!write_all(pty.slave.get(), data)) break;
      }
    });
  }
  ~Source() {
    stop = true;
    // Drain until the writer notices, then let it go.
    char buf[65536];
    pty.slave.reset();
    while (read(pty.master.get(), buf, sizeof buf) > 0) {
    }
    writer.join();
  }
};

constexpr size_t kBytesPerIteration = 8 << 20;

// Reads kBytesPerIteration bytes from the master in 32 KiB reads, as the
// worker's reader does, handing each chunk to `sink` (false stops).
template <typename Sink>
size_t read_burst(int master, std::vector<char>& buffer, Sink&& sink) {
  size_t done = 0;
  while (done < kBytesPerIteration) {
    ssize_t n = read(master, buffer.data(), buffer.size());
    if (n <= 0 || !sink(std::string_view(buffer.data(), static_cast<size_t>(n)))) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void BM_BarePty(benchmark::State& state) {
  Source source;
  std::vector<char> buffer(32768);
  for (auto _ : state) {
    size_t done = read_burst(source.pty.master.get(), buffer, [](std::string_view) { return true; });
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(done));
  }
}
BENCHMARK(BM_BarePty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputPath24x80(benchmark::State& state) {
  char dir_template[] = "/tmp/vbench.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  auto hub =
      OutputHub::create(History::open(dir + "/history.bin", 1 << 20).value(), 24, 80, dir + "/screen.txt").value();
  Source source;
  std::atomic<bool> done_reading{false};
  std::atomic<int64_t> drops{0};
  auto sub = std::make_unique<Subscription>(hub->subscribe(false, std::nullopt).value());
  std::thread consumer([&] {
    // The attached client: drains its queue; a client that fell behind
    // subscribes again (counted), as a real one would reattach.
    while (!done_reading.load()) {
      auto e = sub->receiver.recv_for(std::chrono::milliseconds(50));
      if (e && e->final()) {
        ++drops;
        *sub = hub->subscribe(false, 0).value();
      }
    }
  });
  std::vector<char> buffer(32768);
  for (auto _ : state) {
    size_t done = read_burst(source.pty.master.get(), buffer,
                             [&](std::string_view chunk) { return static_cast<bool>(hub->publish(chunk)); });
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(done));
  }
  done_reading = true;
  consumer.join();
  state.counters["subscriber_drops"] = static_cast<double>(drops.load());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_OutputPath24x80)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hub alone, without a terminal: 4 KiB chunks (what one read of the
// terminal gives) of the sample, no client attached.
void BM_HubPublish24x80(benchmark::State& state) {
  char dir_template[] = "/tmp/vbench.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  auto hub =
      OutputHub::create(History::open(dir + "/history.bin", 1 << 20).value(), 24, 80, dir + "/screen.txt").value();
  const std::string sample = sample_output();
  for (auto _ : state) {
    for (size_t at = 0; at + 4096 <= sample.size(); at += 4096) {
      benchmark::DoNotOptimize(hub->publish(std::string_view(sample).substr(at, 4096)));
    }
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(sample.size() / 4096 * 4096));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_HubPublish24x80)->Unit(benchmark::kMicrosecond);

}  // namespace
