// Throughput of the history writer: memory-only appends, and appends with a
// flush after every `flush_every` bytes to a store on the real disk (data
// syncs included). The worker flushes every 500 ms, so 64 MiB between
// flushes is a workload writing 128 MB/s; the small steps show the cost of
// the flush itself. Counters: write_amplification = bytes the writer handed
// to the file system / bytes appended (2 would be the legacy log plus the
// bank with no compaction at all), compactions per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/base/uuid.hpp"
#include "lib/history/history.hpp"
#include "lib/history/history_format.hpp"
#include "lib/history/history_fs.hpp"

namespace {

using namespace vorsa;

constexpr size_t kChunk = 16 * 1024;  // about what one read of a busy terminal gives

// A session directory under a fresh temporary directory, removed at the end.
struct TempStore {
  std::string root;
  std::string history;
  TempStore() {
    char tmpl[] = "/tmp/vorsa-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    std::string dir = root + "/" + Uuid::new_v4().to_string();
    ::mkdir(dir.c_str(), 0700);
    history = dir + "/history.bin";
  }
  ~TempStore() {
    for (const std::string& p : {history, history_marker_path(history)}) ::unlink(p.c_str());
    for (uint8_t slot = 0; slot < 2; ++slot) {
      ::unlink(history_sidecar_path(history, "commit", slot).c_str());
      ::unlink(history_sidecar_path(history, "data", slot).c_str());
    }
    ::rmdir(history.substr(0, history.rfind('/')).c_str());
    ::rmdir(root.c_str());
  }
};

// The real file system, counting the bytes written through it.
class CountingFs final : public HistoryFs {
 public:
  uint64_t written = 0;
  uint64_t whole_files = 0;

  Status write_at(int fd, const std::string& path, BytePieces pieces, uint64_t offset) override {
    written += total_size(pieces);
    return real().write_at(fd, path, pieces, offset);
  }
  Status truncate(int fd, const std::string& path, uint64_t length) override {
    return real().truncate(fd, path, length);
  }
  Status sync_data(int fd, const std::string& path) override { return real().sync_data(fd, path); }
  Status atomic_write_bytes(const std::string& path, BytePieces pieces) override {
    written += total_size(pieces);
    ++whole_files;
    return real().atomic_write_bytes(path, pieces);
  }
  Status atomic_write_json(const std::string& path, const nlohmann::json& value) override {
    return real().atomic_write_json(path, value);
  }
  Status remove(const std::string& path) override { return real().remove(path); }
  Status sync_dir(const std::string& dir) override { return real().sync_dir(dir); }

 private:
  static HistoryFs& real() { return system_history_fs(); }
};

std::string output_chunk() {
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(' ' + i % 95);
  return chunk;
}

void BM_HistoryAppend(benchmark::State& state) {
  TempStore store;
  auto h = History::open(store.history, static_cast<uint64_t>(state.range(0)));
  if (!h) {
    state.SkipWithError(h.error().to_string().c_str());
    return;
  }
  const std::string chunk = output_chunk();
  for (auto _ : state) {
    if (!h->append(chunk)) state.SkipWithError("append failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_HistoryAppend)->Arg(4 << 20)->Arg(16 << 20);

void BM_HistoryAppendFlush(benchmark::State& state) {
  TempStore store;
  CountingFs fs;
  auto h = History::open(store.history, static_cast<uint64_t>(state.range(0)), fs);
  if (!h) {
    state.SkipWithError(h.error().to_string().c_str());
    return;
  }
  const std::string chunk = output_chunk();
  const auto flush_every = static_cast<size_t>(state.range(1));
  uint64_t appended = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < flush_every; done += chunk.size()) {
      if (!h->append(chunk)) state.SkipWithError("append failed");
    }
    appended += flush_every;
    if (Status st = h->flush(); !st) {
      state.SkipWithError(st.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(appended));
  state.counters["write_amplification"] =
      appended ? static_cast<double>(fs.written) / static_cast<double>(appended) : 0;
  state.counters["whole_file_writes"] =
      benchmark::Counter(static_cast<double>(fs.whole_files), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryAppendFlush)
    ->ArgNames({"bound", "flush_every"})
    ->Args({4 << 20, 256 << 10})
    ->Args({4 << 20, 1 << 20})
    ->Args({4 << 20, 64 << 20})
    ->Args({16 << 20, 1 << 20})
    ->Args({16 << 20, 4 << 20})
    ->Args({16 << 20, 64 << 20})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
