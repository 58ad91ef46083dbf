// Crash safety of the history writer: a failure or a crash after any single
// file step of a flush, a compaction or an open leaves a store that recovers
// to the generation before or the one after; a writer process killed at
// random moments always leaves a readable suffix of its output stream.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "history_fixture.hpp"
#include "lib/history/history.hpp"
#include "lib/history/history_fs.hpp"
#include "lib/history/history_recovery.hpp"

namespace vorsa {
namespace {

using test::StoreDir;

// Fixed-width numbered lines ("0000000\n", "0000001\n", ...): the byte at
// stream position p is known, so any tail can be checked byte for byte.
constexpr uint64_t kLineBytes = 8;

std::string numbered_stream(uint64_t from, uint64_t n) {
  std::string out;
  out.reserve(n + kLineBytes);
  char line[16];
  for (uint64_t first = from / kLineBytes; out.size() < n + from % kLineBytes; ++first) {
    std::snprintf(line, sizeof line, "%07llu\n", static_cast<unsigned long long>(first));
    out.append(line, kLineBytes);
  }
  return out.substr(from % kLineBytes, n);
}

// Where a stretch of numbered lines starts, read from its first whole line.
std::optional<uint64_t> stretch_start(std::string_view bytes) {
  size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos || nl >= kLineBytes || bytes.size() < nl + 1 + kLineBytes) return std::nullopt;
  unsigned long long line = 0;
  if (std::sscanf(std::string(bytes.substr(nl + 1, kLineBytes - 1)).c_str(), "%7llu", &line) != 1) return std::nullopt;
  if (line * kLineBytes < nl + 1) return std::nullopt;
  return line * kLineBytes - (nl + 1);
}

// The real file system, with two additions: step `fail_at` (counting every
// call from 0) fails, either after it was carried out or instead of it; and
// a crash() that undoes what a power loss may undo -- bytes written in place
// and not yet synced. Whole-file publications are durable once done.
class FaultyFs final : public HistoryFs {
 public:
  enum class Mode { after, instead };

  int steps = 0;
  int fail_at = -1;
  Mode mode = Mode::after;
  std::vector<std::string> log;  // one line per step: "<op> <file name> <bytes>"

  void fail_step(int step, Mode how) {
    fail_at = step;
    mode = how;
  }

  // Cuts every file written in place since its last data sync back to its
  // length before that write.
  void crash() {
    for (const auto& [path, len] : unsynced_) ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(len)), 0);
    unsynced_.clear();
  }

  Status write_at(int fd, const std::string& path, BytePieces pieces, uint64_t offset) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::os(errno);
    return step("write_at", path, total_size(pieces), [&] {
      unsynced_.try_emplace(path, static_cast<uint64_t>(st.st_size));
      return real().write_at(fd, path, pieces, offset);
    });
  }
  Status truncate(int fd, const std::string& path, uint64_t length) override {
    return step("truncate", path, length, [&] { return real().truncate(fd, path, length); });
  }
  Status sync_data(int fd, const std::string& path) override {
    return step("sync_data", path, 0, [&] {
      Status st = real().sync_data(fd, path);
      if (st) unsynced_.erase(path);
      return st;
    });
  }
  Status atomic_write_bytes(const std::string& path, BytePieces pieces) override {
    return step("atomic_write_bytes", path, total_size(pieces), [&] {
      Status st = real().atomic_write_bytes(path, pieces);
      if (st) unsynced_.erase(path);
      return st;
    });
  }
  Status atomic_write_json(const std::string& path, const nlohmann::json& value) override {
    return step("atomic_write_json", path, 0, [&] { return real().atomic_write_json(path, value); });
  }
  Status remove(const std::string& path) override {
    return step("remove", path, 0, [&] {
      Status st = real().remove(path);
      if (st) unsynced_.erase(path);
      return st;
    });
  }
  Status sync_dir(const std::string& dir) override {
    return step("sync_dir", dir, 0, [&] { return real().sync_dir(dir); });
  }

 private:
  static HistoryFs& real() { return system_history_fs(); }

  template <typename F>
  Status step(const char* op, const std::string& path, uint64_t n, F&& run) {
    const int k = steps++;
    log.push_back(cat(op, " ", path.substr(path.rfind('/') + 1), " ", n));
    if (k != fail_at) return run();
    if (mode == Mode::after) (void)run();
    return Error(cat("injected failure at step ", k, " (", log.back(), ")"));
  }

  std::map<std::string, uint64_t> unsynced_;  // path -> length before its first unsynced write
};

// What a recovery shows, compared across runs whose store ids differ.
struct Generation {
  bool present = false;
  uint64_t stream_end = 0;
  std::string tail;
  bool operator==(const Generation&) const = default;
};

std::string describe(const Generation& g) {
  return g.present ? cat("{end ", g.stream_end, ", tail \"", g.tail, "\"}") : "{no store}";
}

Result<Generation> recovered(const StoreDir& s, uint64_t limit) {
  V2Recovery r = TRY(recover_v2_history(s.history, limit));
  if (!r.history) return Generation{};
  return Generation{true, r.history->commit.stream_end, r.history->tail};
}

struct Scenario {
  const char* name;
  uint64_t bound;
  std::vector<uint64_t> flushed;   // appended and flushed, one flush each, before the step under test
  uint64_t more;                   // then appended; the step under test is the next flush...
  std::optional<uint64_t> reopen;  // ...or, when set, an open with this bound
};

const Scenario kScenarios[] = {
    {"first flush creates the store", 64, {}, 20, std::nullopt},
    {"append in place", 64, {24}, 16, std::nullopt},
    {"compaction when the bank would pass twice the bound", 16, {16, 16}, 1, std::nullopt},
    {"compaction after more output than the bound", 16, {8}, 40, std::nullopt},
    {"re-compaction at open for a new bound", 32, {32, 8}, 0, 16},
    {"zero bound", 0, {24}, 8, std::nullopt},
};

// Runs a scenario in a fresh directory; step `fail` of the step under test
// fails in the given way. Returns the generation before that step.
struct ScenarioRun {
  StoreDir dir;
  FaultyFs fs;
  std::optional<History> history;
  Generation before;
  Status result;
  int first_step = 0;

  ScenarioRun(const Scenario& sc, int fail, FaultyFs::Mode mode) {
    auto h = History::open(dir.history, sc.bound, fs);
    EXPECT_TRUE(h) << h.error().to_string();
    if (!h) return;
    history.emplace(std::move(*h));
    uint64_t pos = 0;
    for (uint64_t n : sc.flushed) {
      EXPECT_TRUE(history->append(numbered_stream(pos, n)));
      EXPECT_TRUE(history->flush());
      pos += n;
    }
    EXPECT_TRUE(history->append(numbered_stream(pos, sc.more)));
    before = *recovered(dir, limit(sc));
    first_step = fs.steps;
    if (fail >= 0) fs.fail_step(first_step + fail, mode);
    if (sc.reopen) {
      // The old writer is gone (its unflushed bytes with it); a new one opens.
      history.reset();
      auto reopened = History::open(dir.history, *sc.reopen, fs);
      result = reopened ? Status() : Status(std::move(reopened).error());
      if (reopened) history.emplace(std::move(*reopened));
    } else {
      result = history->flush();
    }
  }
  int steps_taken() const { return fs.steps - first_step; }
  // Large enough to tell a generation of the old bound from one of the new.
  static uint64_t limit(const Scenario& sc) { return std::max(sc.bound, sc.reopen.value_or(0)); }
};

TEST(HistoryCrash, FailureAfterEveryStepRecoversToTheOldOrNewGeneration) {
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // The generation a step without failure publishes.
    ScenarioRun clean(sc, -1, FaultyFs::Mode::after);
    ASSERT_TRUE(clean.result) << clean.result.error().to_string();
    const Generation after = *recovered(clean.dir, clean.limit(sc));
    ASSERT_TRUE(after.present);
    ASSERT_GE(clean.steps_taken(), 1);
    // A flush that reported success survives a crash right after it.
    clean.fs.crash();
    EXPECT_EQ(*recovered(clean.dir, clean.limit(sc)), after) << "an acknowledged flush was lost";

    for (auto mode : {FaultyFs::Mode::after, FaultyFs::Mode::instead}) {
      for (int k = 0; k < clean.steps_taken(); ++k) {
        const char* how = mode == FaultyFs::Mode::after ? "after" : "instead of";
        SCOPED_TRACE(cat("failure ", how, " step ", k, " of ", clean.steps_taken(), ": ",
                         clean.fs.log[static_cast<size_t>(clean.first_step + k)]));

        // Crash right at the failure: the disk must hold the old or the new
        // generation.
        ScenarioRun crashed(sc, k, mode);
        ASSERT_FALSE(crashed.result) << "the injected failure was not reported";
        crashed.fs.crash();
        auto got = recovered(crashed.dir, crashed.limit(sc));
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(*got == crashed.before || *got == after)
            << "recovered " << describe(*got) << "; before " << describe(crashed.before) << ", after "
            << describe(after);

        // Or keep going: the next flush of the same writer repeats what was
        // missing and publishes the new output.
        if (sc.reopen) continue;  // a failed open leaves no writer to retry with
        ScenarioRun retried(sc, k, mode);
        ASSERT_FALSE(retried.result);
        EXPECT_TRUE(retried.history->dirty());
        Status again = retried.history->flush();
        ASSERT_TRUE(again) << again.error().to_string();
        auto final_gen = recovered(retried.dir, retried.limit(sc));
        ASSERT_TRUE(final_gen) << final_gen.error().to_string();
        EXPECT_EQ(final_gen->stream_end, after.stream_end);
        EXPECT_EQ(final_gen->tail, after.tail);
        // The legacy log is again a stretch of the stream that ends where the
        // stream ends.
        auto legacy = read_legacy_history_tail(retried.dir.history, 1 << 20);
        ASSERT_TRUE(legacy);
        const uint64_t pos = retried.history->position();
        EXPECT_EQ(legacy->tail, numbered_stream(pos - legacy->length, legacy->length));
        EXPECT_GE(legacy->length, retried.history->tail().size());
      }
    }
  }
}

TEST(HistoryCrash, FlushWritesOnlyTheNewBytesUnlessItCompacts) {
  StoreDir s;
  FaultyFs fs;
  auto h = History::open(s.history, 100, fs);
  ASSERT_TRUE(h);
  auto steps_of = [&](std::string_view bytes) {
    fs.log.clear();
    EXPECT_TRUE(h->append(bytes));
    EXPECT_TRUE(h->flush());
    return fs.log;
  };
  using ::testing::ElementsAre;
  // The first flush compacts: the whole tail into a new bank.
  EXPECT_THAT(steps_of(std::string(60, 'a')),
              ElementsAre("atomic_write_bytes history.bin 60", "atomic_write_bytes history.bin.v2.data.0 164",
                          "atomic_write_json history.bin.v2.commit.1 0", "atomic_write_json history.bin.v2.marker 0"));
  // Then each flush appends just its new bytes to the legacy log and the
  // bank, syncs their data and publishes one commit; the marker exists.
  for (int k = 0; k < 2; ++k) {
    EXPECT_THAT(steps_of(std::string(30, 'b')),
                ElementsAre("write_at history.bin 30", "sync_data history.bin 0", "write_at history.bin.v2.data.0 30",
                            "sync_data history.bin.v2.data.0 0",
                            cat("atomic_write_json history.bin.v2.commit.", k == 0 ? 0 : 1, " 0")));
  }
  // 120 committed + 81 > 200: the tail goes whole into the other bank, and
  // the legacy log (which would pass 200 bytes) is rewritten too.
  EXPECT_THAT(steps_of(std::string(81, 'c')),
              ElementsAre("atomic_write_bytes history.bin 100", "atomic_write_bytes history.bin.v2.data.1 204",
                          "atomic_write_json history.bin.v2.commit.0 0"));
  struct stat st;
  ASSERT_EQ(::stat(s.bank(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 104 + 120);
}

TEST(HistoryCrash, FailedLegacyAppendRewritesTheLogBeforeTheStore) {
  StoreDir s;
  FaultyFs fs;
  auto h = History::open(s.history, 100, fs);
  ASSERT_TRUE(h->append("first "));
  ASSERT_TRUE(h->flush());
  ASSERT_TRUE(h->append("second"));
  fs.fail_step(fs.steps, FaultyFs::Mode::instead);  // the legacy append
  Status st = h->flush();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().to_string(), ::testing::StartsWith("append legacy history " + s.history + ": injected"));
  EXPECT_EQ(recovered(s, 100)->stream_end, 6u);  // the store was not touched

  fs.log.clear();
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(fs.log.front(), "atomic_write_bytes history.bin 12");
  EXPECT_EQ(*test::read_file(s.history), "first second");
  EXPECT_EQ(recovered(s, 100)->tail, "first second");
}

// The writer process of the kill test: reopens the store, then appends the
// numbered stream from where the store ends in chunks of varying size (some
// larger than the bound), flushing after each and counting the flushes.
struct Progress {
  std::atomic<uint64_t> flushes{0};
  std::atomic<bool> failed{false};
  char error[512] = {};
};

int run_writer(const std::string& path, uint64_t bound, uint32_t seed, Progress* progress) {
  auto fail = [&](const Error& e) {
    std::snprintf(progress->error, sizeof progress->error, "%s", e.to_string().c_str());
    progress->failed = true;
    return 1;
  };
  auto h = History::open(path, bound);
  if (!h) return fail(h.error());
  std::mt19937 rng(seed);
  for (;;) {
    uint64_t n = rng() % 8 == 0 ? bound + rng() % (2 * bound) : rng() % (bound / 2);
    if (auto st = h->append(numbered_stream(h->position(), n)); !st) return fail(st.error());
    if (auto st = h->flush(); !st) return fail(st.error());
    progress->flushes.fetch_add(1);
  }
}

TEST(HistoryCrash, WriterKilledAtRandomMomentsLeavesASuffixOfItsStream) {
  StoreDir s;
  constexpr uint64_t kBound = 4096;
  auto* progress = static_cast<Progress*>(
      ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(progress, MAP_FAILED);
  std::mt19937 rng(20261212);
  uint64_t last_end = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(cat("round ", round));
    new (progress) Progress();
    const uint64_t target = 1 + rng() % 30;
    const auto seed = static_cast<uint32_t>(rng());
    test::Child writer = test::Child::fork([&] { return run_writer(s.history, kBound, seed, progress); });
    ASSERT_TRUE(test::wait_until([&] { return progress->flushes >= target || progress->failed; }))
        << "the writer made no progress";
    writer.kill(SIGKILL);
    auto status = writer.wait();
    ASSERT_TRUE(status);
    ASSERT_FALSE(progress->failed) << progress->error;
    ASSERT_TRUE(WIFSIGNALED(*status));

    auto r = recover_v2_history(s.history, kBound);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->history);
    const RecoveredHistory& got = *r->history;
    const uint64_t end = got.commit.stream_end;
    EXPECT_GE(end, last_end) << "the stream went backwards";
    last_end = end;
    ASSERT_EQ(got.tail.size(), std::min(end, kBound));
    ASSERT_EQ(got.tail, numbered_stream(end - got.tail.size(), got.tail.size())) << "the tail is not the stream's";

    // The legacy log is a stretch of the same stream reaching at least as
    // far as the store.
    auto legacy = read_legacy_history_tail(s.history, 2 * kBound);
    ASSERT_TRUE(legacy && legacy->present);
    ASSERT_EQ(legacy->length, legacy->tail.size());
    if (legacy->tail.size() >= 2 * kLineBytes) {
      auto start = stretch_start(legacy->tail);
      ASSERT_TRUE(start) << "the legacy log does not start with the stream";
      EXPECT_EQ(legacy->tail, numbered_stream(*start, legacy->tail.size()));
      EXPECT_GE(*start + legacy->tail.size(), end);
    }
  }
  ::munmap(progress, sizeof(Progress));
}

}  // namespace
}  // namespace vorsa
