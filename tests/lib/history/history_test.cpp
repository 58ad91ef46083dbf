/*
 * These tests drive a history store through open, append and flush in a fresh directory, then read
 * the results straight from disk. Appended bytes first go to a bounded in-memory tail; a flush
 * carries them to a plain log and a data bank and then publishes a commit that says how much of
 * the bank counts. A flush either extends the current bank or compacts, which writes the tail into
 * the other bank. Several tests also damage or replace a file between two flushes, or reopen the
 * directory, to see what is repaired, refused or recovered. Expected sizes follow from the bound
 * given to open and the 104-byte bank header.
 */
#include "lib/history/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "history_fixture.hpp"
#include "lib/base/sha256.hpp"

namespace vorsa {
namespace {

using test::StoreDir;
using ::testing::HasSubstr;

// The file must exist and hold a valid commit, because both the read result and the parse result
// are dereferenced here.
HistoryCommit read_commit(const std::string& path) {
  auto c = HistoryCommit::parse(*test::read_file(path));
  EXPECT_TRUE(c);
  return *c;
}

// Gives 0 for a file that cannot be examined as well as for an empty one, so the callers compare
// it with sizes that are not zero.
uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(History, OpenRefusesABoundAbove16MiB) {
  StoreDir s;
  auto h = History::open(s.history, 16777217);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "history_bytes 16777217 exceeds the maximum of 16777216 bytes (16 MiB)");
  // The limit is inclusive: 16 * 1024 * 1024 = 16777216 is accepted, and one byte more was refused
  // above.
  EXPECT_TRUE(History::open(s.history, 16777216));
}

// A writer killed mid-publication leaves `.<target>.<pid>.<n>.tmp` behind
// (a bank's as large as the bank). Opening the store clears those of its
// own files whose writer is gone, and nothing else.
TEST(History, OpenRemovesTheStaleTemporariesOfItsOwnFiles) {
  StoreDir s;
  const std::string gone = "2147483647";  // no process can have this pid
  // The test's own pid is certain to be alive while open looks at the names.
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".history." + gone + ".7.tmp", true},                  // legacy log or bank
      {".history.bin.v2.commit.1." + gone + ".0.tmp", true},  // commit
      {".history.bin.v2.marker." + gone + ".12.tmp", true},   // marker
      {".history." + live + ".3.tmp", false},                 // its writer still runs
      {".session.json." + gone + ".2.tmp", false},            // not the store's
      {".other.bin.v2.commit.0." + gone + ".1.tmp", false},   // another store's
      {".history.x.7.tmp", false},                            // not a temporary's name
      {"history.bin.tmp", false},
  };
  // The files have to be in place before open, since open is what does the clearing. No append or
  // flush follows.
  for (const auto& c : cases) test::write_file(s.dir + "/" + c.name, std::string(1000, 'x'));
  ASSERT_TRUE(History::open(s.history, 64));
  for (const auto& c : cases) EXPECT_EQ(test::exists(s.dir + "/" + c.name), !c.removed) << c.name;
}

TEST(History, FirstFlushCreatesTheStore) {
  StoreDir s;
  auto h = History::open(s.history, 64);
  ASSERT_TRUE(h);
  for (const auto& p : s.all_files()) EXPECT_FALSE(test::exists(p)) << p;  // open wrote nothing
  ASSERT_TRUE(h->append("hello"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(*test::read_file(s.history), "hello");
  EXPECT_FALSE(test::exists(s.commit(0)));
  EXPECT_FALSE(test::exists(s.bank(1)));
  // The first commit has generation 1 and sits in slot 1, while its data goes to bank 0. Commit
  // slots and data banks are numbered independently; generation 2 is found in commit slot 0
  // further down.
  HistoryCommit c = read_commit(s.commit(1));
  EXPECT_EQ(c.commit_generation, 1u);
  EXPECT_EQ(c.bank_generation, 1u);
  EXPECT_EQ(c.data_slot, 0);
  // committed_len counts the payload bytes held in the bank and stream_end counts the bytes ever
  // appended. They agree here only because nothing has been cut off yet.
  EXPECT_EQ(c.committed_len, 5u);
  EXPECT_EQ(c.stream_end, 5u);
  EXPECT_EQ(c.session_id, s.session);
  // The payload starts after a 104-byte header, so substr(104) is the data alone.
  EXPECT_EQ(test::read_file(s.bank(0))->substr(104), "hello");
  // The file form: sorted keys, final newline, mode 0600.
  std::string text = *test::read_file(s.commit(1));
  // Parsing the file and dumping it again must give the same bytes, so a field that the parser
  // dropped would show up here as well.
  EXPECT_EQ(text, c.to_json().dump(2) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(s.marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(History, LegacyLogMigratesIntoANewStore) {
  StoreDir s;
  test::write_file(s.history, "0123456789");
  // Open does the migration by itself, without a flush. Of the 10 old bytes a bound of 4 keeps
  // "6789", yet the stream end stays at 10, so positions still count the bytes that were dropped.
  auto h = History::open(s.history, 4);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*test::read_file(s.history), "6789");
  HistoryCommit c = read_commit(s.commit(1));
  EXPECT_EQ(c.stream_end, 10u);
  EXPECT_EQ(c.committed_len, 4u);
  EXPECT_EQ(test::read_file(s.bank(0))->substr(104), "6789");
  EXPECT_EQ(h->position(), 10u);
  EXPECT_EQ(h->tail().contents(), "6789");
}

TEST(History, FlushWithoutOutputIsANoOpButAZeroByteAppendCommits) {
  StoreDir s;
  auto h = History::open(s.history, 64);
  ASSERT_TRUE(h->append("abc"));
  ASSERT_TRUE(h->flush());
  struct stat before, after;
  ASSERT_EQ(::stat(s.commit(1).c_str(), &before), 0);
  ASSERT_TRUE(h->flush());
  ASSERT_EQ(::stat(s.commit(1).c_str(), &after), 0);
  // A commit replaced by a new file would have another inode. Together with the absent slot 0 this
  // shows that the second flush published nothing.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(test::exists(s.commit(0)));

  // An empty append still marks the store dirty, so the next flush publishes generation 2 with the
  // same end and length of 3.
  ASSERT_TRUE(h->append(""));
  EXPECT_TRUE(h->dirty());
  ASSERT_TRUE(h->flush());
  HistoryCommit c = read_commit(s.commit(0));
  EXPECT_EQ(c.commit_generation, 2u);
  EXPECT_EQ(c.stream_end, 3u);
  EXPECT_EQ(c.committed_len, 3u);
}

// With a bound of 100 the bank may grow to twice that before a compaction. The sizes walk up to
// the limit: 100, 150, 200, and then one byte too many.
TEST(History, AppendsGrowTheBankAndWriteOnlyNewBytes) {
  StoreDir s;
  auto h = History::open(s.history, 100);
  ASSERT_TRUE(h->append(std::string(100, 'a')));
  ASSERT_TRUE(h->flush());  // compaction: bank 0 holds 100
  ASSERT_TRUE(h->append(std::string(50, 'b')));
  ASSERT_TRUE(h->flush());  // append: 150
  EXPECT_EQ(h->current()->commit.committed_len, 150u);
  EXPECT_EQ(h->current()->commit.data_slot, 0);
  // 254 is the 104-byte header plus 150 bytes of payload.
  EXPECT_EQ(file_size(s.bank(0)), 254u);
  // The plain log is extended in the same way and may exceed the bound between compactions.
  EXPECT_EQ(file_size(s.history), 150u);
  EXPECT_EQ(*test::read_file(s.history), std::string(100, 'a') + std::string(50, 'b'));

  // 150 + 50 = 200 is still allowed; one more byte is not.
  ASSERT_TRUE(h->append(std::string(50, 'c')));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.committed_len, 200u);
  EXPECT_EQ(h->current()->commit.data_slot, 0);
  // This would make 201 bytes, so the flush compacts into bank 1. The last 100 bytes of the stream
  // are 49 of 'b', 50 of 'c' and the 'd'.
  ASSERT_TRUE(h->append("d"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.data_slot, 1);
  EXPECT_EQ(h->current()->commit.bank_generation, 2u);
  EXPECT_EQ(h->current()->commit.committed_len, 100u);
  EXPECT_EQ(file_size(s.history), 100u);  // the legacy log was rewritten to the tail too
}

// The writer hands the file system its ring's bytes in place, in two pieces
// when they wrap around the end of the storage. Wherever that wrap falls --
// nowhere, one byte in, exactly at the end of the new bytes, in their middle
// -- every flush path (first bank, legacy and bank appends, compaction,
// legacy rewrite) must leave the bytes a contiguous buffer would have.
TEST(History, FilesAreTheStreamWhereverTheRingWraps) {
  constexpr uint64_t kBound = 64;
  struct Case {
    uint64_t shift;  // where the oldest byte sits in the full ring storage
    uint64_t step;   // bytes between the later flushes
  };
  for (Case c : {Case{0, 1}, Case{0, 64}, Case{1, 63}, Case{37, 27}, Case{37, 28}, Case{63, 1}, Case{63, 2},
                 Case{32, 64}, Case{63, 40}}) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " step " << c.step);
    StoreDir s;
    auto h = History::open(s.history, kBound);
    ASSERT_TRUE(h);
    std::string stream;
    // Each byte is its stream position modulo 251. Positions 64 apart therefore hold different
    // bytes, and a piece taken from the wrong turn of the ring cannot pass for the right one. The
    // stream grows only after the loop, which keeps the position sum correct.
    auto feed = [&](uint64_t n) {
      std::string bytes;
      for (uint64_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((stream.size() + i) % 251));
      stream += bytes;
      ASSERT_TRUE(h->append(bytes));
    };
    auto flush_and_check = [&] {
      ASSERT_TRUE(h->flush());
      const HistoryCommit& commit = h->current()->commit;
      ASSERT_EQ(commit.stream_end, stream.size());
      // The bank is chosen through the current commit because a compaction in the loop below moves
      // the data to the other one.
      std::string payload = test::read_file(s.bank(commit.data_slot))->substr(kHistoryBankHeaderLen);
      // The bank can hold more than the bound, so the expected text is measured by committed_len
      // and not by kBound.
      ASSERT_EQ(payload, stream.substr(stream.size() - commit.committed_len));
      EXPECT_EQ(commit.data_sha256, sha256_hex(payload));
      std::string legacy = *test::read_file(s.history);
      // The log's exact length depends on whether it was extended or rewritten. What must hold is
      // that it has at least the last kBound bytes, or the whole stream if shorter, and is an
      // unbroken end of the stream.
      EXPECT_GE(legacy.size(), std::min<uint64_t>(stream.size(), kBound));
      EXPECT_TRUE(stream.ends_with(legacy));
      // Recovery works from the files alone and trims to the bound, even when the bank holds up to
      // twice as much.
      auto r = recover_v2_history(s.history, kBound);
      ASSERT_TRUE(r && r->history);
      EXPECT_EQ(r->history->tail, stream.substr(stream.size() - std::min<uint64_t>(stream.size(), kBound)));
    };
    // The first feed fills the ring exactly, and the second overwrites the oldest c.shift bytes,
    // which leaves the oldest byte at that index. For shift 37 the first flush comes after 101
    // bytes and stores the last 64.
    feed(kBound);
    feed(c.shift);
    flush_and_check();  // the first bank: the whole ring
    // The steps lead through both kinds of flush. With step 1 the bank goes from 64 to 65 and 66,
    // and then 66 + 63 = 129 exceeds 128 and compacts. With step 64 it reaches 128 first and
    // compacts on the second step.
    for (uint64_t more : {c.step, c.step, kBound - 1}) {
      feed(more);
      flush_and_check();
    }
  }
}

TEST(History, SixtyPendingOverAHundredAndFiftyCompacts) {
  StoreDir s;
  auto h = History::open(s.history, 100);
  ASSERT_TRUE(h->append(std::string(100, 'a')));
  ASSERT_TRUE(h->flush());
  ASSERT_TRUE(h->append(std::string(50, 'b')));
  ASSERT_TRUE(h->flush());
  // 150 + 60 = 210 exceeds the 200 that a bound of 100 allows, so the last 100 bytes go to bank 1.
  ASSERT_TRUE(h->append(std::string(60, 'c')));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.data_slot, 1);
  EXPECT_EQ(test::read_file(s.bank(1))->substr(104), std::string(40, 'b') + std::string(60, 'c'));
}

// The bank alone would have room, as 4 + 12 = 16 is below 20. But the tail has already lost "ab",
// and extending the bank would leave a gap in the stream, so a compaction is the only correct
// flush.
TEST(History, OutputBeyondTheBoundBetweenFlushesCompacts) {
  StoreDir s;
  auto h = History::open(s.history, 10);
  ASSERT_TRUE(h->append("0123"));
  ASSERT_TRUE(h->flush());
  ASSERT_TRUE(h->append("abcdefghijkl"));  // 12 > 10: pending lost its front
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.data_slot, 1);
  EXPECT_EQ(h->current()->commit.stream_end, 16u);
  EXPECT_EQ(test::read_file(s.bank(1))->substr(104), "cdefghijkl");
  EXPECT_EQ(*test::read_file(s.history), "cdefghijkl");
  auto r = recover_v2_history(s.history, 10);
  EXPECT_EQ(r->history->tail, "cdefghijkl");
}

// Bytes past committed_len belong to no commit. If the flush wrote at the end of the file instead
// of at the committed length, the 20 'X' would land between the old and the new text. The result
// is 9 + 4 = 13 bytes.
TEST(History, UncommittedSuffixIsCutBeforeTheNextAppend) {
  StoreDir s;
  auto h = History::open(s.history, 100);
  ASSERT_TRUE(h->append("committed"));
  ASSERT_TRUE(h->flush());
  test::write_file(s.bank(0), *test::read_file(s.bank(0)) + std::string(20, 'X'));
  ASSERT_TRUE(h->append("+new"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(test::read_file(s.bank(0))->substr(104), "committed+new");
  EXPECT_EQ(h->current()->commit.committed_len, 13u);
  auto r = recover_v2_history(s.history, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->history->tail, "committed+new");
}

// Extending a bank needs the bytes already in it, so a missing bank is an error and is not
// silently created anew. The failed output stays pending and the second round reports the same
// error.
TEST(History, DeletedBankFailsEveryFlushUntilACompaction) {
  StoreDir s;
  auto h = History::open(s.history, 10);
  ASSERT_TRUE(h->append("ab"));
  ASSERT_TRUE(h->flush());
  ::unlink(s.bank(0).c_str());
  for (const char* more : {"c", "d"}) {
    ASSERT_TRUE(h->append(more));
    Status st = h->flush();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), "history data bank disappeared: " + s.bank(0));
  }
  EXPECT_EQ(*test::read_file(s.history), "abcd");  // the legacy log is still kept
  // The pending output is now "cd" plus ten bytes, 12 in all and over the bound of 10. That forces
  // a compaction, which writes bank 1 from memory and no longer needs the deleted bank.
  ASSERT_TRUE(h->append("0123456789"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.data_slot, 1);
  EXPECT_EQ(recover_v2_history(s.history, 10)->history->tail, "0123456789");
}

TEST(History, LegacyLogChangedBySomeoneElseIsRewritten) {
  StoreDir s;
  auto h = History::open(s.history, 100);
  ASSERT_TRUE(h->append("abc"));
  ASSERT_TRUE(h->flush());
  // The log no longer holds what the store wrote, so adding "def" to it would mix two texts. The
  // flush writes it again from the tail.
  test::write_file(s.history, "something else entirely");
  ASSERT_TRUE(h->append("def"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(*test::read_file(s.history), "abcdef");
}

TEST(History, ZeroBoundKeepsNoBytesButCommitsTheStreamEnd) {
  StoreDir s;
  test::write_file(s.history, "old output");
  auto h = History::open(s.history, 0);
  ASSERT_TRUE(h) << h.error().to_string();
  // With no bytes to keep, open removes the old log after counting its 10 bytes, which become
  // generation 1. The later 4 bytes bring the stream end to 14 in generation 2.
  EXPECT_FALSE(test::exists(s.history));
  ASSERT_TRUE(h->append("more"));
  EXPECT_EQ(h->tail().size(), 0u);
  // The log is put back by hand to show that a flush removes it too, not just open.
  test::write_file(s.history, "reappeared");
  ASSERT_TRUE(h->flush());
  EXPECT_FALSE(test::exists(s.history));
  HistoryCommit c = h->current()->commit;
  EXPECT_EQ(c.committed_len, 0u);
  EXPECT_EQ(c.stream_end, 14u);
  EXPECT_EQ(c.commit_generation, 2u);
  EXPECT_EQ(file_size(s.bank(0)), 104u);
}

TEST(History, ReopenContinuesAndRecompactsForANewBound) {
  StoreDir s;
  {
    auto h = History::open(s.history, 8);
    ASSERT_TRUE(h->append("0123456789"));
    ASSERT_TRUE(h->flush());
  }
  // The smaller bound makes open compact at once: generation 2, bank 1, and "6789" of the ten
  // bytes. The position stays at 10.
  auto h = History::open(s.history, 4);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->position(), 10u);
  EXPECT_EQ(h->current()->commit.commit_generation, 2u);
  EXPECT_EQ(h->current()->commit.capacity, 4u);
  EXPECT_EQ(h->current()->commit.data_slot, 1);
  EXPECT_EQ(*test::read_file(s.history), "6789");
  ASSERT_TRUE(h->append("ab"));
  ASSERT_TRUE(h->flush());
  EXPECT_EQ(h->current()->commit.commit_generation, 3u);
  EXPECT_EQ(recover_v2_history(s.history, 4)->history->tail, "89ab");

  // Same bound: resumes without a compaction; a missing marker is restored.
  ::unlink(s.marker().c_str());
  auto again = History::open(s.history, 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->current()->commit.commit_generation, 3u);
  EXPECT_TRUE(test::exists(s.marker()));
}

TEST(History, MarkerOfAnotherStoreStopsCommits) {
  StoreDir s;
  auto h = History::open(s.history, 8);
  ASSERT_TRUE(h->append("a"));
  ASSERT_TRUE(h->flush());
  HistoryMarker other;
  other.store_id = Uuid::new_v4();
  other.session_id = s.session;
  // The digest is filled in after the ids, so the marker is consistent in itself and the foreign
  // store id is what stops the flush.
  other.metadata_sha256 = other.expected_metadata_sha256();
  test::write_file(s.marker(), other.to_json().dump(2));
  ASSERT_TRUE(h->append("b"));
  Status st = h->flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "history marker does not match the committed history store");
  // A refused flush leaves the store dirty, so "b" is not taken as saved.
  EXPECT_TRUE(h->dirty());
}

TEST(History, SymbolicLinkCommitSlotIsRefused) {
  StoreDir s;
  auto h = History::open(s.history, 8);
  ASSERT_TRUE(h->append("a"));
  // The link is put where generation 1 will go, before the first flush. The flush must refuse it
  // rather than write through it.
  ASSERT_EQ(::symlink("/etc/passwd", s.commit(1).c_str()), 0);
  Status st = h->flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "history commit " + s.commit(1) + " is not a regular file");
}

}  // namespace
}  // namespace vorsa
