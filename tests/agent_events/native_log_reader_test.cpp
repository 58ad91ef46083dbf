// Reading a native log while the agent appends to it: lines cut anywhere
// (inside a character too), records over several lines, carriage returns,
// over-long lines, text that is not JSON, and a file that shrinks.
#include "agent_events/native_log_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using LastLine = NativeLogReader::LastLine;

// The id is fixed because tests below compare it as literal text in the event metadata. A test for
// another engine passes the name both here and to `reader`, as the grok one does.
SessionRecord session(std::string engine = "claude") {
  SessionRecord s;
  s.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  s.workspace = "/ws";
  s.tag = "default";
  s.engine = std::move(engine);
  return s;
}

// A one-line claude record around `text`, without a line ending, so that each test adds the one it
// is about. The text goes in unescaped: it must already be valid inside a JSON string, and raw
// bytes such as 0xff reach the log unchanged. The frame is 40 bytes, so user("x") is 41 long.
std::string user(std::string_view text) { return cat(R"({"type":"user","message":{"content":")", text, R"("}})"); }

// Each test has its own sandbox, and the log does not exist until the first write. A test keeps
// one reader over several reads, since what is checked is mostly what the reader remembers between
// them.
class LogFile : public ::testing::Test {
 protected:
  // Opens, writes at the end and closes on each call, so the bytes are in the file before the next
  // read. A failed assertion here leaves only this helper, not the calling test.
  void append(std::string_view bytes) {
    auto fd = open_file(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), bytes));
  }
  // Opening does not need the log to exist: the failure test below opens first and gets the error
  // from the read.
  NativeLogReader reader(std::optional<uint64_t> max_line_bytes = std::nullopt, std::string engine = "claude") {
    auto r = NativeLogReader::open(std::move(engine), path_, max_line_bytes);
    EXPECT_TRUE(r) << r.error().to_string();
    return std::move(*r);
  }
  // The contents of the events that a read gives.
  std::vector<std::string> read(NativeLogReader& r, LastLine last = LastLine::wait) {
    auto events = r.read_available(session(), last);
    EXPECT_TRUE(events) << events.error().to_string();
    std::vector<std::string> out;
    if (!events) return out;
    // One string for each event, with the error text directly behind the content. A message reads
    // "0:message:a"; a cut line has no content and reads "0:error:" followed by its marker.
    for (const auto& e : *events) out.push_back(cat(e.sequence, ":", e.kind, ":", e.content, e.error.value_or("")));
    return out;
  }
  using V = std::vector<std::string>;

  // Must stay declared before `path_`, whose initialiser calls it: members are initialised in
  // declaration order.
  test::Sandbox sandbox_;
  std::string path_ = sandbox_.path("log.jsonl");
};

TEST_F(LogFile, PartialLastLineWaitsForItsLineFeed) {
  append(user("a") + "\n" + R"({"type":"user","mess)");
  auto r = reader();
  EXPECT_EQ(read(r), V{"0:message:a"});
  EXPECT_EQ(read(r), V{});
  append(R"(age":{"content":"b"}})");
  // The record is complete JSON by now, but a waiting read goes by the line ending, so nothing
  // comes out until the line feed arrives.
  EXPECT_EQ(read(r), V{});
  append("\n");
  EXPECT_EQ(read(r), V{"1:message:b"});
  EXPECT_EQ(read(r), V{});
}

TEST_F(LogFile, CharacterSplitAcrossReadsComesOutWhole) {
  const std::string line = user("h\xc3\xa9!") + "\n";
  // The cut falls between the two bytes of the é, leaving 0xc3 alone at the end of the first read.
  // Decoding each read by itself would turn both halves into replacement characters.
  const size_t cut = line.find("\xa9");
  append(line.substr(0, cut));
  auto r = reader();
  EXPECT_EQ(read(r), V{});
  append(line.substr(cut));
  EXPECT_EQ(read(r), V{"0:message:h\xc3\xa9!"});
}

TEST_F(LogFile, InvalidBytesAreReplaced) {
  append(user("a\xff") + "\n");
  auto r = reader();
  // 0xff can't occur in UTF-8; it becomes U+FFFD (ef bf bd) and the record is kept.
  EXPECT_EQ(read(r), V{"0:message:a\xef\xbf\xbd"});
}

TEST_F(LogFile, CarriageReturnsBlankLinesAndNonJson) {
  // Blank lines and "foo" give no event and use up no sequence number, so the three records are 0,
  // 1 and 2. The last one ends in a lone carriage return, and even a waiting read takes it.
  append(user("crlf") + "\r\n\r\n" + "foo\n" + user("two-cr") + "\r\r\n" + "\n" + user("final-cr") + "\r");
  auto r = reader();
  EXPECT_EQ(read(r), (V{"0:message:crlf", "1:message:two-cr", "2:message:final-cr"}));
}

TEST_F(LogFile, PrettyPrintedRecordIsJoined) {
  append("{\n  \"type\": \"user\",\n\n  \"message\": {\n");
  auto r = reader();
  EXPECT_EQ(read(r), V{});
  // The string holds a closing brace, an opening bracket and an escaped quote. Counting them as
  // structure would end the record too early or never, and "next" would not come out as event 1.
  append("    \"content\": \"multi } [\\\" line\"\n  }\n}\n" + user("next") + "\n");
  EXPECT_EQ(read(r), (V{"0:message:multi } [\" line", "1:message:next"}));
}

TEST_F(LogFile, OverLongLineBecomesATruncationEvent) {
  const std::string exact = user("x");  // the bound is this line's length
  const std::string longer = user("xy");
  append(exact + "\r\n" + longer + "\r\n" + user("y") + "\n");
  // The bound is 41 bytes and leaves the line ending out: the first line passes although its
  // carriage return makes 42, and the second, 42 without it, is cut and reported with that length.
  auto r = reader(exact.size());
  auto events = r.read_available(session(), LastLine::wait);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].content, "x");
  const UnifiedEvent& cut = (*events)[1];
  EXPECT_EQ(cut.kind, "error");
  EXPECT_EQ(cut.sequence, 1u);
  EXPECT_EQ(cut.error, cat("@@ZB_LINE_TRUNCATED@@", longer.size()));
  EXPECT_EQ(cut.raw, nlohmann::json::object());
  EXPECT_EQ(cut.metadata["session_id"], "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The cut line supplies no time to compare with, so only the length of the form
  // 2023-11-14T22:13:20+00:00 is checked.
  EXPECT_EQ(cut.timestamp.size(), 25u);
  EXPECT_EQ((*events)[2].content, "y");
}

TEST_F(LogFile, TruncationInsideARecordKeepsTheRecordGoing) {
  append("{\"type\":\"user\",\n" + std::string(100, ' ') + "\"junk\": 1,\n\"message\":{\"content\":\"kept\"}}\n");
  auto r = reader(50);
  // 100 spaces and the 10 bytes of "junk": 1, make 110, over the bound of 50. The event for the
  // cut line comes first, as the record is still open; the lines around it then join into valid
  // JSON because a whole member was dropped.
  EXPECT_EQ(read(r), (V{"0:error:@@ZB_LINE_TRUNCATED@@110", "1:message:kept"}));
}

TEST_F(LogFile, ShorterFileIsReadAgainFromItsStart) {
  append(user("a") + "\n" + user("b") + "\n");
  auto r = reader();
  EXPECT_EQ(read(r), (V{"0:message:a", "1:message:b"}));
  // The file shrinks from 84 bytes to 44, less than was already read. The reader starts over, and
  // its sequence numbers do too.
  test::write_file(path_, user("new") + "\n");
  EXPECT_EQ(read(r), V{"0:message:new"});
}

TEST_F(LogFile, LastLinePolicies) {
  append(user("a") + "\n" + user("b"));
  auto whole = reader();
  EXPECT_EQ(read(whole, LastLine::complete), (V{"0:message:a", "1:message:b"}));
  append("\n");  // the line feed of a line already taken gives nothing more
  EXPECT_EQ(read(whole), V{});

  // Following from the start: a complete record without its line feed is
  // taken, one still being written waits whole in the carry.
  test::write_file(path_, user("a") + "\n" + R"({"type":"user","message":{"con)");
  auto follow = reader();
  EXPECT_EQ(read(follow, LastLine::complete_if_record), V{"0:message:a"});
  append(R"(tent":"b"}})");
  // The carried half and the new bytes now form a record, but this read uses the waiting policy
  // again, so it holds out for the line feed.
  EXPECT_EQ(read(follow), V{});
  append("\n");
  EXPECT_EQ(read(follow), V{"1:message:b"});

  test::write_file(path_, user("whole"));
  auto taken = reader();
  EXPECT_EQ(read(taken, LastLine::complete_if_record), V{"0:message:whole"});
  append("\n" + user("next") + "\n");
  EXPECT_EQ(read(taken), V{"1:message:next"});
}

TEST_F(LogFile, EventsAreCompletedFromTheRecord) {
  append(R"({"type":"user","timestamp":"2024-05-01T10:00:00Z","message":{"content":"hi"},"b":[1]})"
         "\n");
  auto r = reader(std::nullopt, "claude");
  auto events = r.read_available(session(), LastLine::wait);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // `raw` has its keys in alphabetical order because nlohmann::json sorts them, not in the log's
  // order. The unknown member "b" survives there, and the role comes from the record's type, as
  // the message names none.
  EXPECT_EQ(
      to_json_text((*events)[0]),
      R"({"kind":"message","engine":"claude","sequence":0,"timestamp":"2024-05-01T10:00:00Z","role":"user",)"
      R"("content":"hi","raw":{"b":[1],"message":{"content":"hi"},"timestamp":"2024-05-01T10:00:00Z","type":"user"},)"
      R"("metadata":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tag":"default","workspace":"/ws"}})");
}

TEST_F(LogFile, GrokTimestampsInSecondsOrMilliseconds) {
  // Left open on purpose: `params` is not closed, so each line below can add members to it, as the
  // third does with _meta, before closing it and the record.
  const std::string chunk = R"("params":{"update":{"sessionUpdate":"agent_message_chunk","content":"x"})";
  append(cat("{\"timestamp\":1700000000,", chunk, "}}\n",                                          //
             "{\"timestamp\":1700000000000,", chunk, "}}\n",                                       //
             "{\"timestamp\":1.5,", chunk, ",\"_meta\":{\"agentTimestampMs\":1700000001000}}}\n",  //
             "{\"timestamp\":-5,", chunk, "}}\n",                                                  //
             "{", chunk, "}}\n"));
  auto r = reader(std::nullopt, "grok");
  auto events = r.read_available(session("grok"), LastLine::wait);
  ASSERT_TRUE(events);
  std::vector<std::string> times;
  for (const auto& e : *events) times.push_back(e.timestamp);
  // Seconds and milliseconds give the same time. 1.5 is not usable, so the third line falls back
  // to agentTimestampMs, one second later. A negative or absent time leaves the timestamp empty,
  // and the event is still delivered.
  EXPECT_EQ(times, (V{"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20+00:00", "2023-11-14T22:13:21+00:00", "", ""}));
}

TEST_F(LogFile, OpenAndReadFailures) {
  auto shell = NativeLogReader::open("shell", path_, std::nullopt);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().to_string(), "vo transcript supports claude, codex, and grok only (got engine shell)");

  auto r = reader();
  auto missing = r.read_available(session(), LastLine::wait);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), cat("read ", path_, ": No such file or directory (os error 2)"));

  // A FIFO in the log's place is refused, not waited on.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // The same reader is used after its failed read, so it looks at the path anew. A plain blocking
  // open of a FIFO for reading would hang here, as nothing ever writes to it.
  auto fifo = r.read_available(session(), LastLine::wait);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), cat("read ", path_, ": not a regular file"));
}

}  // namespace
}  // namespace vorsa
