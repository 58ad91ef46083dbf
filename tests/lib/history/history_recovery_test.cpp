/*
 * Builds stores through History, damages their files and checks what recovery and the tail readers
 * give back. Stream bytes depend on their position, so a recovered tail can be checked against its
 * commit's stream end without a saved copy. A bad commit or bank costs one commit slot, and the
 * other may still supply a generation; a bad marker, a symbolic link or an oversized bank ends the
 * whole recovery. Two sweeps cut and flip the files byte by byte and judge the outcome through
 * check_damage.
 */
#include "lib/history/history_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "history_fixture.hpp"
#include "lib/history/history.hpp"

namespace vorsa {
namespace {

using test::StoreDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Deterministic stream bytes: position p holds a byte that names p, so a
// tail that is not a true suffix of the stream is caught.
std::string stream_bytes(uint64_t from, uint64_t n) {
  std::string out;
  // Within 26 positions the factor 7 visits each letter once, and p / 26 shifts the next block by
  // one letter. Position 0 gives 'a', 1 gives 'h' and 26 gives 'b', so a tail that is off by a
  // whole block is caught too. The pattern repeats after 676 bytes, more than these tests write.
  for (uint64_t p = from; p < from + n; ++p) out.push_back(static_cast<char>('a' + (p * 7 + p / 26) % 26));
  return out;
}

// The tail a generation ending at `stream_end` must show.
void expect_suffix(const RecoveredHistory& r) {
  uint64_t end = r.commit.stream_end;
  // Guards the unsigned subtraction below, which would wrap if the tail were longer than the
  // stream. An empty tail passes, so tests that care about the length check it themselves.
  ASSERT_LE(r.tail.size(), end);
  EXPECT_EQ(r.tail, stream_bytes(end - r.tail.size(), r.tail.size())) << "generation " << r.commit.commit_generation;
}

// A store with two banks and two commits:
//   generation 2 in commit slot 0, bank 0 (committed 50, stream end 50),
//   generation 3 in commit slot 1, bank 1 (committed 64, stream end 150).
struct TwoGenerations : StoreDir {
  // Traced with capacity 64, where a bank takes up to 128 bytes: 40 and then 50 bytes fit in bank
  // 0 as generations 1 and 2. The next 100 would make 150, so the last 64 go to bank 1 as
  // generation 3. That commit overwrites slot 1, which held generation 1. EXPECT is used because
  // ASSERT cannot return from a constructor.
  TwoGenerations() {
    auto h = History::open(history, 64);
    EXPECT_TRUE(h);
    uint64_t pos = 0;
    for (uint64_t n : {40u, 10u, 100u}) {
      EXPECT_TRUE(h->append(stream_bytes(pos, n)));
      pos += n;
      EXPECT_TRUE(h->flush());
    }
    EXPECT_EQ(h->current()->commit.commit_generation, 3u);
    EXPECT_EQ(h->current()->commit.data_slot, 1);
  }
};

Result<V2Recovery> recover(const StoreDir& s, uint64_t limit = 1 << 20) { return recover_v2_history(s.history, limit); }

// No store is a success with an empty history, not an error. The legacy reader sets present to
// false, which tells a missing file from an empty one.
TEST(HistoryRecovery, EmptyDirectoryHasNoStore) {
  StoreDir s;
  auto r = recover(s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->history);
  EXPECT_FALSE(r->marker_present);
  auto legacy = read_legacy_history_tail(s.history, 100);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->tail, "");
  EXPECT_EQ(legacy->length, 0u);
  EXPECT_FALSE(legacy->present);
}

TEST(HistoryRecovery, NewestIntactGenerationWins) {
  TwoGenerations s;
  auto r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->history);
  EXPECT_TRUE(r->marker_present);
  EXPECT_EQ(r->history->commit.commit_generation, 3u);
  EXPECT_EQ(r->history->tail.size(), 64u);
  expect_suffix(*r->history);
  // The hasher continues over the whole committed payload.
  EXPECT_EQ(r->history->hasher.hex(), r->history->commit.data_sha256);
}

TEST(HistoryRecovery, LimitBoundsTheTail) {
  TwoGenerations s;
  // A limit of 0 still recovers the generation and yields an empty tail; 1000 is cut to the 64
  // bytes the commit holds.
  for (uint64_t limit : {0u, 5u, 64u, 1000u}) {
    auto r = recover(s, limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->history->tail.size(), std::min<uint64_t>(limit, 64)) << limit;
    expect_suffix(*r->history);
  }
}

TEST(HistoryRecovery, OnlyAMarkerFailsWithNoReasons) {
  TwoGenerations s;
  for (int slot : {0, 1}) {
    ::unlink(s.commit(slot).c_str());
    ::unlink(s.bank(slot).c_str());
  }
  // The marker proves that a store existed, so losing its commits is an error and not an empty
  // history. Absent commits add no reason, which leaves the message ending after the colon.
  auto r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no valid committed history generation remains: ");
}

TEST(HistoryRecovery, BanksWithoutCommitsOrMarkerAreIgnored) {
  TwoGenerations s;
  // With no commit to name them and no marker to claim a store, intact banks count for nothing.
  for (const auto& p : {s.marker(), s.commit(0), s.commit(1)}) ::unlink(p.c_str());
  auto r = recover(s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->history);
  EXPECT_FALSE(r->marker_present);
}

TEST(HistoryRecovery, MissingMarkerIsReported) {
  TwoGenerations s;
  ::unlink(s.marker().c_str());
  auto r = recover(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->history->commit.commit_generation, 3u);
  EXPECT_FALSE(r->marker_present);
}

TEST(HistoryRecovery, DamagedNewestPayloadFallsBackSilently) {
  // Appends share a bank: flip a byte that only the newer commit covers.
  StoreDir s;
  auto h = History::open(s.history, 64);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->append(stream_bytes(0, 30)));
  ASSERT_TRUE(h->flush());
  ASSERT_TRUE(h->append(stream_bytes(30, 20)));
  ASSERT_TRUE(h->flush());
  std::string bank = *test::read_file(s.bank(0));
  // Payload starts after the 104-byte header, so this is stream byte 40. Generation 1 covers bytes
  // 0 to 29 and stays valid; generation 2 covers 0 to 49 and fails its data checksum.
  bank[104 + 40] ^= 1;
  test::write_file(s.bank(0), bank);
  auto r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->history->commit.commit_generation, 1u);
  EXPECT_EQ(r->history->commit.stream_end, 30u);
  expect_suffix(*r->history);
}

TEST(HistoryRecovery, BothCommitsEditedByHandReportsEachSlot) {
  TwoGenerations s;
  for (int slot : {0, 1}) {
    std::string text = *test::read_file(s.commit(slot));
    size_t at = text.find("\"stream_end\": ");
    ASSERT_NE(at, std::string::npos);
    // The search text is 14 characters long, so the digit lands in front of the number: 50 becomes
    // 150 and 150 becomes 1150. Both still exceed the committed length, which leaves the checksum
    // as the check that fails.
    text.insert(at + 14, "1");  // a value changed, checksum not recomputed
    test::write_file(s.commit(slot), text);
  }
  auto r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "no valid committed history generation remains: commit slot 0: validate history commit " + s.commit(0) +
                ": history commit metadata checksum mismatch; commit slot 1: validate history commit " + s.commit(1) +
                ": history commit metadata checksum mismatch");
}

// Store A's generation 1 (commit slot 1, bank 0) beside store B's
// generation 2 (commit slot 0, bank 1), both intact, in one directory.
struct MixedStores : StoreDir {
  std::string marker_a, marker_b;
  MixedStores() {
    auto write_gen = [&](uint64_t flushes) {
      // Old files are removed first so that the open starts a new store with its own id instead of
      // continuing the last one.
      for (const auto& p : all_files()) ::unlink(p.c_str());
      auto h = History::open(history, 8);
      EXPECT_TRUE(h);
      for (uint64_t i = 0; i < flushes; ++i) {
        EXPECT_TRUE(h->append(stream_bytes(i * 20, 20)));  // more than the bound: compacts
        EXPECT_TRUE(h->flush());
      }
    };
    write_gen(1);
    std::string commit_a = *test::read_file(commit(1)), bank_a = *test::read_file(bank(0));
    marker_a = *test::read_file(marker());
    // Store B writes generation 1 to slot 1 and bank 0, then generation 2 to slot 0 and bank 1.
    // Copying A's files over slot 1 and bank 0 therefore replaces B's generation 1 and leaves its
    // generation 2 whole.
    write_gen(2);
    marker_b = *test::read_file(marker());
    test::write_file(commit(1), commit_a);
    test::write_file(bank(0), bank_a);
    ::unlink(marker().c_str());
  }
};

TEST(HistoryRecovery, CommitsOfDifferentStoresNeedTheMarkerToDecide) {
  MixedStores s;
  auto r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "valid history commits belong to different stores");

  // Generation numbers of different stores cannot be compared, so the higher one does not win by
  // itself. With A's marker, generation 1 is chosen although generation 2 lies intact beside it.
  test::write_file(s.marker(), s.marker_a);
  r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->history->commit.commit_generation, 1u);
  test::write_file(s.marker(), s.marker_b);
  r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->history->commit.commit_generation, 2u);
}

TEST(HistoryRecovery, OversizedBankEndsRecoveryEvenWhenUnnamed) {
  StoreDir s;
  {
    auto h = History::open(s.history, 64);
    ASSERT_TRUE(h->append("x"));
    ASSERT_TRUE(h->flush());  // only bank 0 is named
  }
  test::write_file(s.bank(1), "");
  // The cap is two times 16777216 bytes of payload plus the 104-byte header, 33554536, and this is
  // one byte more. Growing the file with truncate avoids writing the data. No commit names bank 1,
  // yet its size is checked; at exactly the cap recovery succeeds.
  ASSERT_EQ(::truncate(s.bank(1).c_str(), 33554537), 0);
  auto r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "history data bank " + s.bank(1) + " exceeds the 33554536-byte hard cap");
  ASSERT_EQ(::truncate(s.bank(1).c_str(), 33554536), 0);
  EXPECT_TRUE(recover(s));
}

TEST(HistoryRecovery, OversizedMetadataFiles) {
  TwoGenerations s;
  // Trailing blanks leave the JSON valid, so the size cap alone can refuse the file.
  std::string padded = *test::read_file(s.commit(1)) + std::string(5000, ' ');
  test::write_file(s.commit(1), padded);
  auto r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->history->commit.commit_generation, 2u);  // slot 1 failed alone

  test::write_file(s.commit(0), padded);
  r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("commit slot 0: history commit " + s.commit(0) + " exceeds the 4096-byte cap"));

  TwoGenerations m;
  // The marker has no second copy to fall back on, so the same padding ends the recovery although
  // both commits are intact.
  test::write_file(m.marker(), *test::read_file(m.marker()) + std::string(5000, ' '));
  r = recover(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "history marker " + m.marker() + " exceeds the 4096-byte cap");
}

TEST(HistoryRecovery, SymbolicLinkAtAnyHistoryPathEndsRecovery) {
  // Must stay in the order of all_files(), since both are indexed by the same i.
  const char* labels[] = {"legacy history",    "history marker", "history data bank",
                          "history data bank", "history commit", "history commit"};
  for (size_t i = 0; i < 6; ++i) {
    TwoGenerations s;
    std::string p = s.all_files()[i];
    std::string target = s.dir + "/elsewhere";
    if (test::exists(p)) {
      ASSERT_EQ(::rename(p.c_str(), target.c_str()), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    auto r = recover(s);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().to_string(), std::string(labels[i]) + " " + p + " is not a regular file");
    // The reader must fail as well, and not fall back to the legacy log or an empty tail when the
    // store is refused.
    auto read = read_persisted_history_tail(s.history, std::nullopt);
    EXPECT_FALSE(read);
  }
}

TEST(HistoryRecovery, ForeignOwnerFailsMarkerWholeButCommitPerSlot) {
  TwoGenerations s;
  ASSERT_EQ(::chown(s.commit(1).c_str(), 65534, 65534), 0);
  auto r = recover(s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->history->commit.commit_generation, 2u);
  // Slot 1 has already lost its commit file; now slot 0 loses the bank its commit names. The
  // message keeps a separate reason for each slot, in slot order.
  ASSERT_EQ(::chown(s.bank(0).c_str(), 65534, 65534), 0);
  r = recover(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no valid committed history generation remains: commit slot 0: history data bank " +
                                       s.bank(0) + " is not a trusted regular file; commit slot 1: history commit " +
                                       s.commit(1) + " is not a trusted regular file");

  TwoGenerations m;
  ASSERT_EQ(::chown(m.marker().c_str(), 65534, 65534), 0);
  r = recover(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "history marker " + m.marker() + " is not a trusted regular file");
}

// Damage to one file leaves exactly what the rules say: the older generation
// when the newest one's commit or bank is hit, the newest when the older
// one's is, nothing at all from the legacy log, and a marker that either
// still validates or ends the recovery. Never bytes the stream did not hold.
void check_damage(const TwoGenerations& s, size_t file, const std::string& what) {
  // The ASSERT checks below return from this helper alone, so a sweep goes on to its next case
  // after a failure.
  auto r = recover(s);
  SCOPED_TRACE(what);
  switch (file) {
    case 0:  // legacy log: not read by recovery
    case 2:  // bank 0 and commit 0 hold the older generation
    case 4:
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->history->commit.commit_generation, 3u);
      break;
    case 1:  // marker
      if (r) {
        EXPECT_EQ(r->history->commit.commit_generation, 3u);
      } else {
        // A marker that is present but unreadable, even one cut to zero bytes, must be reported as
        // such and not be treated as missing.
        EXPECT_THAT(r.error().to_string(), testing::AnyOf(StartsWith("parse history marker " + s.marker()),
                                                          StartsWith("validate history marker " + s.marker())));
      }
      break;
    default:  // bank 1 and commit 1 hold the newest
      ASSERT_TRUE(r) << r.error().to_string();
      // A range, because a cut that removes nothing but a trailing blank leaves the commit valid
      // and generation 3 in place. Anything lower would be wrong, as generation 2 is untouched.
      EXPECT_GE(r->history->commit.commit_generation, 2u);
      break;
  }
  if (r && r->history) expect_suffix(*r->history);
}

TEST(HistoryRecovery, TruncationAtEveryLength) {
  TwoGenerations s;
  for (size_t f = 0; f < 6; ++f) {
    std::string path = s.all_files()[f];
    std::string original = *test::read_file(path);
    for (size_t len = 0; len < original.size(); ++len) {
      test::write_file(path, original.substr(0, len));
      check_damage(s, f, path + " cut to " + std::to_string(len));
    }
    // Puts the file back so that the next one is tested as the only damaged file.
    test::write_file(path, original);
  }
}

TEST(HistoryRecovery, SingleFlippedBytes) {
  TwoGenerations s;
  for (size_t f = 0; f < 6; ++f) {
    std::string path = s.all_files()[f];
    std::string original = *test::read_file(path);
    for (size_t at = 0; at < original.size(); ++at) {
      // The masks alter text in different ways: 0x01 turns a digit into its neighbour, such as 2
      // into 3, 0x20 switches the case of a letter, and 0x80 leaves the ASCII range. Damage starts
      // from the original each time, so it does not add up.
      for (int mask : {0x01, 0x20, 0x80}) {
        std::string damaged = original;
        damaged[at] = static_cast<char>(damaged[at] ^ mask);
        test::write_file(path, damaged);
        check_damage(s, f, path + " byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      }
    }
    test::write_file(path, original);
  }
}

TEST(HistoryTailReaders, LegacyTailTakesTheLastBytes) {
  StoreDir s;
  test::write_file(s.history, "0123456789");
  auto r = read_legacy_history_tail(s.history, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tail, "6789");
  // length is the size of the whole file, not of the tail, so a caller can tell that six bytes
  // were left out.
  EXPECT_EQ(r->length, 10u);
  EXPECT_TRUE(r->present);
  auto all = read_legacy_history_tail(s.history, 100);
  EXPECT_EQ(all->tail, "0123456789");
}

TEST(HistoryTailReaders, PersistedTailPrefersTheStoreAndNeverWrites) {
  StoreDir s;
  test::write_file(s.history, "legacy bytes");
  EXPECT_EQ(read_persisted_history_tail(s.history, 5).value(), "bytes");
  EXPECT_EQ(read_persisted_history_tail(s.history, std::nullopt).value(), "legacy bytes");
  EXPECT_FALSE(test::exists(s.marker()));  // a reader never migrates

  TwoGenerations t;
  std::string before;
  // A missing file counts as a dash, so the comparison at the end also notices a file that the
  // reads created or removed.
  for (const auto& p : t.all_files()) before += test::read_file(p).value_or("-");
  // A bank holds up to twice its capacity; the read gives at most capacity.
  auto tail = read_persisted_history_tail(t.history, std::nullopt);
  ASSERT_TRUE(tail);
  // The stream ends at 150, so the tail covers positions 86 to 149. A smaller limit keeps the end
  // fixed and moves the start: 3 bytes begin at 147.
  EXPECT_EQ(*tail, stream_bytes(150 - 64, 64));
  EXPECT_EQ(read_persisted_history_tail(t.history, 3).value(), stream_bytes(147, 3));
  EXPECT_EQ(read_persisted_history_tail(t.history, uint64_t{1} << 40).value().size(), 64u);
  std::string after;
  for (const auto& p : t.all_files()) after += test::read_file(p).value_or("-");
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace vorsa
