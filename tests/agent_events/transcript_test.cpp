// Record assembly, page selection, the human lines, and the follow pages of
// a transcript.
#include "agent_events/transcript.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "agent_events/json_assembler.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using V = std::vector<std::string>;

// The compact text of every record the lines complete.
V assemble(JsonAssembler& a, const V& lines) {
  // A line that completes no record adds nothing, so the result may be shorter than the input. The
  // assembler is the caller's, so text still held after the last line stays there for a later call
  // or an empty() check.
  V out;
  for (const auto& line : lines) {
    if (auto v = a.feed(line)) out.push_back(v->dump());
  }
  return out;
}

// The first record is spread over four lines, one of them blank: the bracket closes on the third
// and the brace on the fourth. The braces and brackets inside the string must not count as
// nesting, and the escaped quote must not end the string, or the record would be cut early. An
// empty assembler at the end shows that nothing is still held.
TEST(JsonAssembler, JoinsLinesUntilBalanced) {
  JsonAssembler a;
  EXPECT_EQ(assemble(a, {"  {\"a\": [1,", "", "2], \"s\": \"}{][\\\"\"", "}  ", "{\"b\":1}"}),
            (V{R"({"a":[1,2],"s":"}{][\""})", R"({"b":1})"}));
  EXPECT_TRUE(a.empty());
}

TEST(JsonAssembler, TextThatCannotBecomeJsonIsDropped) {
  // Both groups of lines go through the same assembler, so the second also shows that the first
  // left nothing behind.
  JsonAssembler a;
  // A stray closing brace or bracket would otherwise hold every later line.
  EXPECT_EQ(assemble(a, {"}", R"({"a":1})", "]", "x ] y", R"({"b":2})"}), (V{R"({"a":1})", R"({"b":2})"}));
  // Balanced text that is not JSON is lost on its own.
  EXPECT_EQ(assemble(a, {"foo", "{bar}", R"({"c":3})"}), (V{R"({"c":3})"}));
}

TEST(JsonAssembler, CollectionPastTheBoundIsDropped) {
  JsonAssembler a(64);
  // The open string holds 18 bytes, and the 70 that follow bring it to 88, past the bound of 64.
  // Unless both were dropped, the unclosed string would swallow the next record too.
  EXPECT_EQ(assemble(a, {R"({"a":"unterminated)", std::string(70, 'x'), R"({"b":2})"}), (V{R"({"b":2})"}));
  // A single whole record longer than the bound is still taken.
  const std::string big = cat(R"({"c":")", std::string(100, 'y'), R"("})");
  // This record is 6 + 100 + 2 = 108 bytes but complete on arrival, so the bound limits only what
  // is held while waiting for more lines.
  EXPECT_EQ(assemble(a, {big}).size(), 1u);
}

// Each sequence equals the event's index, so a page can be checked by its sequences alone.
std::vector<UnifiedEvent> numbered(const std::vector<std::string_view>& kinds) {
  std::vector<UnifiedEvent> out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    UnifiedEvent e;
    e.kind = kinds[i];
    e.sequence = i;
    out.push_back(e);
  }
  return out;
}

TEST(Paginate, FiltersThenTakesTheLast) {
  std::vector<std::string_view> kinds;
  // Multiples of three are tool calls: 0, 3 and so on up to 39.
  for (int i = 0; i < 40; ++i) kinds.push_back(i % 3 == 0 ? "tool_call" : "message");
  using N = std::optional<uint64_t>;
  // An empty optional sets no limit, which differs from zero: a last of 0 asks for no events.
  auto filter = [](N last, N after, N before, std::optional<std::string> kind = std::nullopt) {
    TranscriptFilter f;
    f.last = last;
    f.after = after;
    f.before = before;
    f.kind = std::move(kind);
    return f;
  };
  struct Case {
    TranscriptFilter filter;
    std::vector<uint64_t> sequences;
  };
  // Both bounds are exclusive: after 30 and before 33 leaves 31 and 32. The count applies after
  // the other filters, so the last two tool calls are 36 and 39 rather than whatever falls in the
  // final two events, and the last three before 12 are 9, 10 and 11. A count above what remains
  // gives all of it.
  const std::vector<Case> cases{
      {filter(2, {}, {}, "tool_call"), {36, 39}},
      {filter(20, {}, 12), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {filter(3, {}, 12), {9, 10, 11}},
      {filter({}, 36, {}), {37, 38, 39}},
      {filter({}, 30, 33), {31, 32}},
      {filter(0, {}, {}), {}},
      {filter({}, {}, {}, "usage"), {}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    for (const auto& e : paginate(numbered(kinds), c.filter)) got.push_back(e.sequence);
    EXPECT_EQ(got, c.sequences);
  }
}

TEST(RenderHuman, OneLinePerKind) {
  auto event = [](std::string_view kind) {
    UnifiedEvent e;
    e.kind = kind;
    e.engine = "codex";
    return e;
  };
  // Each pair holds its own copy of the event, so a block can go on changing its event without
  // touching the cases already added.
  std::vector<std::pair<UnifiedEvent, std::string>> cases;
  {
    auto e = event("message");
    e.content = "hello";
    cases.emplace_back(e, "[codex] hello");
    // For this message the role takes the place of the engine name in the brackets.
    e.role = "user";
    e.content = "two\nlines";
    cases.emplace_back(e, "[user] two\nlines");
  }
  {
    auto e = event("tool_call");
    cases.emplace_back(e, "[tool_call] ?");
    e.tool_name = "Bash";
    e.tool_input = R"({"command":"ls"})";
    cases.emplace_back(e, R"([tool_call] Bash {"command":"ls"})");
  }
  {
    auto e = event("tool_result");
    cases.emplace_back(e, "[tool_result] ");
    e.tool_name = "Read";
    // Exactly 300 bytes are shown whole; one more and the output is cut to 300 and marked with
    // dots.
    e.tool_output = std::string(300, 'a');
    cases.emplace_back(e, "[tool_result] Read " + std::string(300, 'a'));
    e.tool_output = std::string(301, 'a');
    cases.emplace_back(e, "[tool_result] Read " + std::string(300, 'a') + "...");
    // The é fills the bytes at offsets 299 and 300, so a cut after 300 bytes would keep half of
    // it. The cut moves back to 299 to leave valid UTF-8.
    e.tool_output = std::string(299, 'a') + "\xc3\xa9" + "b";  // byte 300 is inside the é
    cases.emplace_back(e, "[tool_result] Read " + std::string(299, 'a') + "...");
  }
  {
    auto e = event("error");
    cases.emplace_back(e, "[error] ");
    e.error = "@@ZB_LINE_TRUNCATED@@9";
    cases.emplace_back(e, "[error] @@ZB_LINE_TRUNCATED@@9");
  }
  {
    auto e = event("usage");
    cases.emplace_back(e, "[usage] {}");
    // The counts are set in the opposite order to the one expected: keys print sorted.
    e.usage_delta["output_tokens"] = 8;
    e.usage_delta["input_tokens"] = 12;
    cases.emplace_back(e, R"([usage] {"input_tokens": Number(12), "output_tokens": Number(8)})");
    e.usage_delta = {{"s", "a\"b\n"}, {"t", true}, {"n", nullptr}, {"l", {1, "x"}}, {"o", {{"k", false}}}};
    cases.emplace_back(e, R"([usage] {"l": Array [Number(1), String("x")], "n": Null, "o": Object {"k": Bool(false)}, )"
                          R"("s": String("a\"b\n"), "t": Bool(true)})");
  }
  {
    auto e = event("continuation");
    cases.emplace_back(e, "[continuation] ");
    e.continuation_id = "c1";
    cases.emplace_back(e, "[continuation] c1");
  }
  {
    auto e = event("status");
    e.content = "created";
    cases.emplace_back(e, "[status] created");
  }
  for (const auto& [e, line] : cases) EXPECT_EQ(render_human(e), line);
}

// A human line shows the log's control characters wherever it goes: a
// pipe or a file reaches a terminal later. JSON carries the text as it is.
TEST(EmitEvent, HumanLinesAreMadeSafeJsonIsNot) {
  UnifiedEvent e;
  e.kind = "message";
  e.engine = "claude";
  e.content = "\x1b]0;pwned\x07\tnext\nline";
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The human form goes first, so the checks below can split the text at its end.
  ASSERT_TRUE(emit_event(file, e, false));
  ASSERT_TRUE(emit_event(file, e, true));
  std::rewind(file);
  std::string written;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) written.append(buf, n);
  std::fclose(file);
  // Escape and bell become visible symbols, while tab and newline stay. The content has a newline
  // of its own, so the human part ends at the first "line" followed by a newline; the 5 takes in
  // both.
  EXPECT_EQ(written.substr(0, written.find("line\n") + 5), "[claude] \u241b]0;pwned\u2407\tnext\nline\n");
  EXPECT_NE(written.find(R"("content":"\u001b]0;pwned\u0007\tnext\nline")"), std::string::npos) << written;
  EXPECT_EQ(written.find('\x1b'), std::string::npos);
}

TEST(EmitEvent, HumanLinesToATerminalAreMadeSafeJsonIsNot) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master);
  // The stream takes over the slave descriptor, so the fclose below flushes the text and closes
  // that side.
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  UnifiedEvent e;
  e.kind = "message";
  e.engine = "claude";
  e.content = "\x1b]0;pwned\x07";
  ASSERT_TRUE(emit_event(tty, e, false));
  ASSERT_TRUE(emit_event(tty, e, true));
  std::fclose(tty);
  std::string seen;
  char buf[512];
  // A terminal may hand over its output in pieces. The JSON form is written second, so once its
  // "metadata" key has arrived the human line is there as well.
  test::wait_until([&] {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    return seen.find("metadata") != std::string::npos;
  });
  EXPECT_NE(seen.find("[claude] \xe2\x90\x9b]0;pwned\xe2\x90\x87"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("content":"\u001b]0;pwned\u0007")"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos);
}

// Each test writes a log in its own sandbox, opens a stream on it, takes the first page and then
// asks for later ones as the file changes.
class Follow : public ::testing::Test {
 protected:
  void append(std::string_view bytes) {
    auto fd = open_file(path_, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_TRUE(fd && write_all(fd->get(), bytes));
  }
  static std::string user(int n) { return cat(R"({"type":"user","message":{"content":"m)", n, R"("}})", "\n"); }
  TranscriptStream open(TranscriptFilter filter) {
    SessionRecord s;
    s.engine = "claude";
    auto stream = TranscriptStream::open(s, path_, std::move(filter));
    EXPECT_TRUE(stream);
    return std::move(*stream);
  }
  // A failed page also fails the test here, so it cannot pass for an empty one.
  static std::vector<uint64_t> seqs(const Result<std::vector<UnifiedEvent>>& page) {
    std::vector<uint64_t> out;
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& e : *page) out.push_back(e.sequence);
    }
    return out;
  }
  using S = std::vector<uint64_t>;

  // Must stay above path_, whose initializer uses it: members are initialized in declaration
  // order.
  test::Sandbox sandbox_;
  std::string path_ = sandbox_.path("log.jsonl");
};

TEST_F(Follow, LaterPagesContinueAfterTheFirst) {
  for (int i = 0; i < 5; ++i) append(user(i));
  auto stream = open({.last = 2, .follow = true});
  EXPECT_EQ(seqs(stream.first_page()), (S{3, 4}));
  EXPECT_EQ(seqs(stream.next_page()), S{});
  append(user(5) + user(6));
  EXPECT_EQ(seqs(stream.next_page()), (S{5, 6}));
}

TEST_F(Follow, EmptyFirstPageFollowsAboveAfter) {
  for (int i = 0; i < 3; ++i) append(user(i));
  auto stream = open({.after = 5, .follow = true});
  EXPECT_EQ(seqs(stream.first_page()), S{});
  // Records 3 to 7 arrive, but 3, 4 and 5 are still not above the bound.
  for (int i = 3; i < 8; ++i) append(user(i));
  EXPECT_EQ(seqs(stream.next_page()), (S{6, 7}));

  // Asking for none of the eight existing records still marks them as passed, so only record 8
  // follows.
  auto from_nothing = open({.last = 0, .follow = true});
  EXPECT_EQ(seqs(from_nothing.first_page()), S{});
  append(user(8));
  EXPECT_EQ(seqs(from_nothing.next_page()), S{8});
}

TEST_F(Follow, TruncatedLogIsShownOnceItPassesWhatWasWritten) {
  for (int i = 0; i < 3; ++i) append(user(i));
  auto stream = open({.follow = true});
  EXPECT_EQ(seqs(stream.first_page()), (S{0, 1, 2}));
  // The log now holds one record. Three more make four, and only sequence 3 lies beyond the 0 to 2
  // already shown.
  test::write_file(path_, user(0));
  EXPECT_EQ(seqs(stream.next_page()), S{});
  append(user(1) + user(2) + user(3));
  EXPECT_EQ(seqs(stream.next_page()), S{3});
}

TEST_F(Follow, ReadFailureEndsTheTranscript) {
  append(user(0));
  auto stream = open({.follow = true});
  EXPECT_EQ(seqs(stream.first_page()), S{0});
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The failure comes back as an error, since an empty page would look like a log with nothing
  // new.
  auto page = stream.next_page();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), cat("read ", path_, ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace vorsa
