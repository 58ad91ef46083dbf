/*
 * Checks how the bytes sent to a terminal are turned back into the lines a person entered, and how
 * the record of those lines is kept. A table drives the assembler alone, write by write, and
 * compares the lines it knows and the count of those it does not. The next tests go through
 * EnteredInput, which takes typed bytes with a flag for hidden input and persists its record to a
 * file in a sandbox. The last runs real shells, where the terminal's echo setting decides what is
 * recorded, so each send must wait until the shell has switched it.
 */
#include "worker/entered_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/sys/deadline.hpp"
#include "session_harness.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

using namespace std::chrono_literals;

// Each write is one call of the runtime's send: the assembler sees the
// writes in turn, as the terminal took them.
LineAssembler::Assembled assemble(const std::vector<std::string>& writes) {
  // One assembler serves all writes, since a line, a paste or a key sequence may be spread over
  // several of them.
  LineAssembler assembler;
  LineAssembler::Assembled out;
  for (const std::string& w : writes) {
    assembler.feed(w, out);
    // The end of a write settles what an Escape was. In one write, ESC CR is Alt+Enter and ends a
    // line; with ESC and CR in separate writes it was the Escape key, and a line with text becomes
    // unknown. A sequence already begun goes on: "\x1b[20" then "0~pas" still opens a paste.
    assembler.end_of_write();
  }
  return out;
}

TEST(LineAssembler, AssemblesTheLinesAPersonEntered) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Lines lines;
    // Counts ended lines whose text could not be worked out. Rows that leave it out expect none,
    // so an unfinished line such as "half" must show up neither here nor in `lines`.
    size_t unknown = 0;
  } cases[] = {
      {"plain line", {"fix the bug\r"}, {"fix the bug"}},
      {"typed key by key", {"o", "k", "\r"}, {"ok"}},
      {"CR, LF and CR LF each end one line", {"a\rb\nc\r\nd\r"}, {"a", "b", "c", "d"}},
      {"a line not yet ended is not entered", {"half"}, {}},
      {"backspace mid-line", {"helo", "\x7f", "lo\r"}, {"hello"}},
      {"BS erases too", {"ab\bc\r"}, {"ac"}},
      {"one backspace erases a multi-byte character",
       {"caf\xc3\xa9\x7f"
        "e\r"},
       {"cafe"}},
      {"a four-byte character", {"x\xf0\x9f\x98\x80\x7fy\r"}, {"xy"}},
      {"backspace on an empty line", {"\x7f\x7fok\r"}, {"ok"}},
      {"Ctrl-U kills the line", {"wrong\x15right\r"}, {"right"}},
      {"Ctrl-W kills the last word", {"one two  \x17three\r"}, {"one three"}},
      {"Ctrl-C drops the line", {"never\x03", "sent\r"}, {"sent"}},
      {"an arrow key makes a line with text unknown", {"abc\x1b[Dx\r"}, {}, 1},
      {"application-mode arrows too", {"abc\x1bOA\r"}, {}, 1},
      {"a key sequence on a line left empty enters nothing", {"\x1b[B", "\x1b[B", "\r", "next\r"}, {"next"}},
      {"a lone Escape", {"text", "\x1b", "\r"}, {}, 1},
      {"one Escape on an empty line leaves the next line known", {"\x1b", "fix it\r"}, {"fix it"}},
      {"and so does one sent as a code", {"\x1b[27u", "fix it\r"}, {"fix it"}},
      {"two Escapes on an empty line may bring back a prompt", {"\x1b", "\x1b", "more\r"}, {}, 1},
      {"and in one write", {"\x1b\x1b", "more\r"}, {}, 1},
      {"Escape after an edited line was ended", {"a\x1b[Db\r", "\x1b", "next\r"}, {"next"}, 1},
      {"moving within an empty line leaves it empty",
       {"\x1b[D", "\x1b[C", "\x1b[1;5D", "\x1bOH", "\x1b[4~", "\x1b[3~", "typed\r"},
       {"typed"}},
      {"an arrow that may recall history on an empty line", {"\x1b[A", "more\r"}, {}, 1},
      {"a key that may complete on an empty line", {"\t", "more\r"}, {}, 1},
      {"Alt+Enter ends a line within a prompt", {"first\x1b\rsecond\r"}, {"first", "second"}},
      {"Tab typed may complete", {"ech\t hi\r"}, {}, 1},
      {"Shift+Enter sent as a code ends a line within a prompt", {"first\x1b[13;2usecond\r"}, {"first", "second"}},
      {"and in the other form", {"first\x1b[27;2;13~second\r"}, {"first", "second"}},
      {"a text key sent as a code makes its line unknown", {"\x1b[97u", "\x1b[13u"}, {}, 1},
      {"Escape sent as a code on a line left empty", {"\x1b[27u\r"}, {}},
      {"focus and mouse reports pass unseen", {"a\x1b[I", "b\x1b[<0;10;5M", "c\x1b[M !!", "d\x1b[O\r"}, {"abcd"}},
      {"a terminal's answers pass unseen",
       {"ab\x1b[12;40R\x1b[?1u\x1b[?64;1c\x1b]11;rgb:0000/0000/0000\x1b\\c",
        "\x1b]10;rgb:ffff/ffff/ffff\x07"
        "d\r"},
       {"abcd"}},
      {"Alt+P typed is no answer", {"\x1bPtext\r", "next\r"}, {"next"}, 1},
      {"nor is Alt+] ended by its write", {"\x1b]", "text\r"}, {}, 1},
      {"a bracketed paste of several lines",
       {"\x1b[200~line one\nline\ttwo\r\nline three\x1b[201~", " and more\r"},
       {"line one", "line\ttwo", "line three and more"}},
      {"a paste split over writes", {"\x1b[20", "0~pas", "ted\x1b[201~\r"}, {"pasted"}},
      {"a control character in a paste is dropped",
       {"\x1b[200~a\x01"
        "b\x1b[201~\r"},
       {"ab"}},
      {"a line longer than the bound is unknown", {std::string(kMaxAssembledLine + 1, 'x') + "\r"}, {}, 1},
      {"a sequence cancelled by CAN",
       {"ab\x1b[1\x18"
        "c\r"},
       {},
       1},
  };
  for (const auto& c : cases) {
    // Both checks are EXPECTs labelled with the row's name, so one failing row does not hide the
    // rows after it.
    auto got = assemble(c.writes);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.unknown, c.unknown) << c.name;
  }
}

TEST(EnteredInput, HiddenInputIsNeverRecordedAndDropsItsLine) {
  test::Sandbox sandbox;
  EnteredInput input(entered_lines_path(sandbox.root()));
  // Shown text is still pending when hidden input follows. The two share one line, so the whole
  // line is dropped, "vis" included, and the hidden CR ends it: "shown" starts afresh.
  input.typed("vis", false);
  input.typed("secret\r", true);
  input.typed("shown\r", false);
  EnteredLines lines = input.lines();
  EXPECT_EQ(lines.entered("shown"), Entered::yes);
  EXPECT_EQ(lines.entered("secret"), Entered::no);
  EXPECT_EQ(lines.entered("vissecret"), Entered::no);
  // A line dropped for hidden input does not count as unknown, so the record stays complete.
  EXPECT_TRUE(lines.complete());
  // The left arrow moves the cursor within a line that has text, so the result cannot be known and
  // the record stops being complete.
  input.typed("edited\x1b[Dx\r", false);
  EXPECT_FALSE(input.lines().complete());
}

TEST(EnteredInput, TheFileSaysCompleteOnlyOnceWrittenAtTheEnd) {
  test::Sandbox sandbox;
  const std::string path = entered_lines_path(sandbox.root());
  EnteredInput input(path);
  // Reads the file afresh on each call. An absent file gives nullopt without a failure; a read
  // error gives nullopt too, but fails the test.
  auto on_disk = [&] {
    auto read = read_entered_lines_file(path);
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : std::nullopt;
  };
  ASSERT_TRUE(input.persist(false));  // the first round writes the empty record
  ASSERT_TRUE(on_disk());
  EXPECT_EQ(on_disk()->size(), 0u);
  // No line is unknown yet; the file withholds completeness because more input may come until the
  // last persist.
  EXPECT_FALSE(on_disk()->complete());
  input.typed("one\r", false);
  ASSERT_TRUE(input.persist(false));
  EXPECT_EQ(on_disk()->entered("one"), Entered::yes);
  EXPECT_FALSE(on_disk()->complete());
  // Unchanged: not written again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(input.persist(false));
  // The file was removed so that a skipped write can be told from one that wrote the same contents
  // again.
  EXPECT_FALSE(on_disk());
  input.typed("two\r", false);
  // True marks the last write. It brings back the deleted file with "one" as well as "two", so the
  // whole record is written and not just what was added.
  ASSERT_TRUE(input.persist(true));
  EXPECT_TRUE(on_disk()->complete());
  // A text of several lines counts as entered when its lines were entered one after the other.
  EXPECT_EQ(on_disk()->entered("one\ntwo"), Entered::yes);
  // Nothing is written after the end.
  input.typed("three\r", false);
  ASSERT_TRUE(input.persist(false));
  EXPECT_EQ(on_disk()->entered("three"), Entered::no);
}

// Waits until the session's terminal hides typed input, or shows it.
bool wait_for_hiding(int terminal, bool hides) {
  // The shell runs stty in its own time, so the terminal's state is polled every 5 ms, for at most
  // 30 seconds.
  Deadline deadline = Deadline::after(30s);
  while (terminal_hides_input(terminal) != hides) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(EnteredInput, TheRuntimeRecordsOnlyWhatATerminalShows) {
  // A shell session keeps no record.
  test::SessionHarness shell({"/bin/sh", "-c", "sleep 30"}, {.service_threads = false});
  ASSERT_TRUE(shell.runtime->send("typed\n"));
  EXPECT_FALSE(shell.runtime->entered_lines());

  // The first read happens with echo off and the second with echo on; the sleep keeps the
  // session's terminal in use while the record is checked.
  test::SessionHarness h({"/bin/sh", "-c", "stty -echo; read secret; stty echo; read shown; sleep 30"},
                         {.service_threads = false, .engine = "claude"});
  WorkerRuntime& rt = *h.runtime;
  // Sending before echo is off would have the secret taken for shown input.
  ASSERT_TRUE(wait_for_hiding(h.terminal.get(), true));
  ASSERT_TRUE(rt.send("hunter2\n"));
  // Echo comes back only after the shell has read the first line, so this wait also keeps the two
  // sends apart.
  ASSERT_TRUE(wait_for_hiding(h.terminal.get(), false));
  ASSERT_TRUE(rt.send("shown line\n"));
  auto lines = rt.entered_lines();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->entered("shown line"), Entered::yes);
  EXPECT_EQ(lines->entered("hunter2"), Entered::no);
}

}  // namespace
}  // namespace vorsa
