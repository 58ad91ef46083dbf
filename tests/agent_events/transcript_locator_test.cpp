// Finding each engine's log under a temporary home, and the binding that
// remembers it.
#include "agent_events/transcript_locator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent_events/log_places.hpp"
#include "lib/session/entered_lines.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"
#include "support/unspawnable_threads.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

// Fixed, so that file times can be put a millisecond to either side of the age limit, which lies
// 5000 ms earlier: a log of kCreated - 5000 qualifies, one of kCreated - 5001 does not.
constexpr uint64_t kCreated = 1700000000000;  // the session's creation time

// The tests lay out logs under the sandbox with chosen modification times, then ask
// locate_transcript for one. It chains the two steps under test: log_place turns engine, working
// directory and environment into a place, and logs_at lists the logs there that are recent enough
// for the session.
class Locate : public ::testing::Test {
 protected:
  // A file with `bytes`, modified at `mtime_ms`.
  std::string put(const std::string& path, std::string_view bytes, uint64_t mtime_ms = kCreated) {
    fs::create_directories(fs::path(path).parent_path());
    test::write_file(path, bytes);
    // Comes after the write, which moves the modification time to the present.
    set_mtime(path, mtime_ms);
    return path;
  }
  // Splits milliseconds into seconds and nanoseconds: kCreated + 10 becomes 1700000000 s and 10 *
  // 1000000 ns. ASSERT_EQ needs a function that returns void, and its failure leaves only this
  // function, so put still returns its path.
  static void set_mtime(const std::string& path, uint64_t ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  std::string home(std::string_view rel) const { return sandbox_.path(cat("home/", rel)); }
  // First record of a codex log. The directory goes into the JSON unescaped, so it must hold no
  // quote or backslash.
  static std::string meta(std::string_view cwd) {
    return cat(R"({"type":"session_meta","payload":{"id":"cx-1","cwd":")", cwd, R"("}})", "\n");
  }

  // A claude log's line for a prompt.
  static std::string claude_turn(std::string_view prompt) {
    return cat(R"({"type":"user","message":{"content":")", prompt, "\"}}\n");
  }
  // What the session's agent showed, as its worker keeps it.

  // The newest qualifying log of the engine's place (among equal times the
  // first met).
  static std::optional<std::string> locate_transcript(std::string_view engine, const std::string& cwd,
                                                      uint64_t created_at_ms,
                                                      const std::map<std::string, std::string>& env) {
    // An engine without a place and a place without a fitting log both end as nullopt; the caller
    // cannot tell them apart.
    auto place = log_place(engine, cwd, env);
    if (!place) return std::nullopt;
    const LogCandidate* best = nullptr;
    const std::vector<LogCandidate> found = logs_at(*place, created_at_ms);
    for (const LogCandidate& c : found) {
      if (!best || c.mtime > best->mtime) best = &c;
    }
    return best ? std::optional<std::string>(best->path) : std::nullopt;
  }

  test::Sandbox sandbox_;
  // A session that sets no variables. What then happens differs by engine: for grok the test
  // process's own GROK_HOME counts, for claude its CLAUDE_CONFIG_DIR is ignored.
  const std::map<std::string, std::string> no_env_{};
};

// claude names a directory as the engine does: every UTF-16 code unit
// that is not an ASCII letter or digit is one "-".
TEST_F(Locate, ClaudeNamesADirectoryOneDashPerUtf16CodeUnit) {
  // The mapping is not one to one: /w/a.b, /w/a-b and /w/a/b all become -w-a-b, so logs of
  // different directories can lie in one place. Counting units rather than bytes matters for the
  // emoji: its four UTF-8 bytes are two code units, hence two dashes. The empty path is the
  // exception to the rule, giving one dash for nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/my.proj", "-home-u-my-proj"},
      {"/w/a.b", "-w-a-b"},
      {"/w/a-b", "-w-a-b"},
      {"/w/a/b", "-w-a-b"},
      {"/w/my_proj", "-w-my-proj"},
      {"/w/my proj", "-w-my-proj"},
      {"/w/a+b@c~d", "-w-a-b-c-d"},
      {"/w/caf\xc3\xa9", "-w-caf-"},             // U+00E9: one code unit
      {"/w/\xe6\x97\xa5\xe6\x9c\xac", "-w---"},  // two BMP characters
      {"/w/x\xf0\x9f\x98\x80y", "-w-x--y"},      // U+1F600: a surrogate pair
      {"/w/\xff", "-w--"},                       // not UTF-8: one U+FFFD
      {"/W/Az09", "-W-Az09"},
      {"", "-"},
  };
  for (const auto& [cwd, name] : cases) EXPECT_EQ(claude_project_name(cwd), name) << cwd;
}

TEST_F(Locate, DirectoryNamesOfAWorkingDirectory) {
  EXPECT_EQ(grok_cwd_name("/home/u/my proj"), "%2Fhome%2Fu%2Fmy%20proj");
  EXPECT_EQ(grok_cwd_name("/caf\xc3\xa9-_.~"), "%2Fcaf%C3%A9-_.~");
  // A lone space is not encoded as %20: it gives the name of the root directory.
  EXPECT_EQ(grok_cwd_name(" "), "%2F");
  // The limit stops at 0. 4999 - 5000 would wrap round in unsigned arithmetic to a huge time, and
  // no log would qualify.
  EXPECT_EQ(transcript_time_threshold(4999), 0u);
  EXPECT_EQ(transcript_time_threshold(kCreated), kCreated - 5000);
}

TEST_F(Locate, ClaudeNewestLogOfTheSessionsTime) {
  const std::string dir = home(".claude/projects/-home-u-my-proj/");
  put(dir + "old.jsonl", "{}", kCreated - 5001);
  EXPECT_EQ(locate_transcript("claude", "/home/u/my.proj", kCreated, no_env_), std::nullopt);
  const auto edge = put(dir + "edge.jsonl", "{}", kCreated - 5000);
  EXPECT_EQ(locate_transcript("claude", "/home/u/my.proj", kCreated, no_env_), edge);
  const auto newer = put(dir + "newer.jsonl", "{}", kCreated + 10);
  put(dir + "notes.txt", "", kCreated + 20);
  put(dir + "sub.jsonl/x", "", kCreated + 30);  // a directory is no log
  EXPECT_EQ(locate_transcript("claude", "/home/u/my.proj", kCreated, no_env_), newer);
  // A session created early takes every log.
  EXPECT_EQ(locate_transcript("claude", "/home/u/my.proj", 4000, no_env_), newer);
}

TEST_F(Locate, ClaudeConfigDirComesOnlyFromTheSession) {
  // The three logs share one modification time, so only the choice of directory can decide between
  // them.
  const auto own = put(sandbox_.path("own/projects/-ws/a.jsonl"), "{}");
  const auto session = put(sandbox_.path("cfg/projects/-ws/b.jsonl"), "{}");
  const auto in_home = put(home(".claude/projects/-ws/c.jsonl"), "{}");
  // Set in the test process, not in the session: it must not lead the search to own/.
  sandbox_.set_env("CLAUDE_CONFIG_DIR", sandbox_.path("own"));
  EXPECT_EQ(locate_transcript("claude", "/ws", kCreated, no_env_), in_home);
  EXPECT_EQ(locate_transcript("claude", "/ws", kCreated, {{"CLAUDE_CONFIG_DIR", sandbox_.path("cfg")}}), session);
  sandbox_.set_env("HOME", std::nullopt);
  EXPECT_EQ(locate_transcript("claude", "/ws", kCreated, no_env_), std::nullopt);
  (void)own;
}

TEST_F(Locate, GrokNewestUpdatesFileWhateverTheDirectoryNames) {
  const std::string dir = home(".grok/sessions/%2Fhome%2Fu%2Fmy%20proj/");
  const auto b = put(dir + "b/updates.jsonl", "{}", kCreated + 100);
  put(dir + "a/updates.jsonl", "{}", kCreated + 50);
  put(dir + "z/other.jsonl", "{}", kCreated + 500);
  EXPECT_EQ(locate_transcript("grok", "/home/u/my proj", kCreated, no_env_), b);

  const auto own = put(sandbox_.path("gh/sessions/%2Fws/s/updates.jsonl"), "{}");
  const auto session = put(sandbox_.path("sg/sessions/%2Fws/s/updates.jsonl"), "{}");
  // Unlike claude's variable, this one is honoured from the test process, until the session's own
  // environment names another.
  sandbox_.set_env("GROK_HOME", sandbox_.path("gh"));
  EXPECT_EQ(locate_transcript("grok", "/ws", kCreated, no_env_), own);
  EXPECT_EQ(locate_transcript("grok", "/ws", kCreated, {{"GROK_HOME", sandbox_.path("sg")}}), session);
}

TEST_F(Locate, CodexFirstLineNamesTheWorkingDirectory) {
  const std::string base = home(".codex/sessions/2025/01/");
  // The first two decoys are later than match.jsonl, so either would win if its check were
  // missing: one names another directory, the other names the right one in a record of the wrong
  // type.
  put(base + "other-cwd.jsonl", meta("/elsewhere"), kCreated + 900);
  put(base + "other-type.jsonl",
      R"({"type":"turn_context","payload":{"cwd":"/ws"}})"
      "\n",
      kCreated + 800);
  put(base + "old.jsonl", meta("/ws"), kCreated - 6000);
  const auto match = put(base + "01/match.jsonl", meta("/ws") + "{}\n", kCreated + 100);
  EXPECT_EQ(locate_transcript("codex", "/ws", kCreated, no_env_), match);
  // A file whose first record cannot be read yet may be any directory's:
  // it is nobody's.
  put(base + "empty.jsonl", "", kCreated + 200);
  // Cut off in the middle of a record, as when the agent is still writing. Like the files around
  // it, it is later than match.jsonl and would win if it were accepted.
  put(home(".codex/sessions/partial.jsonl"), R"({"type":"session_me)", kCreated + 300);
  put(base + "02/03/blank.jsonl", "\n" + meta("/ws"), kCreated + 400);
  put(base + "not-utf8.jsonl", "\xff\n" + meta("/ws"), kCreated + 500);
  // A first record that is JSON but no object names no directory.
  put(base + "array.jsonl", "[1]\n" + meta("/ws"), kCreated + 600);
  EXPECT_EQ(locate_transcript("codex", "/ws", kCreated, no_env_), match);

  const auto own = put(sandbox_.path("cx/sessions/a.jsonl"), meta("/ws"));
  EXPECT_EQ(locate_transcript("codex", "/ws", kCreated, {{"CODEX_HOME", sandbox_.path("cx")}}), own);
}

TEST_F(Locate, CodexSearchEntersNoLinkedDirectoryAndOpensOnlyRegularFiles) {
  const std::string base = home(".codex/sessions/");
  const auto match = put(base + "day/match.jsonl", meta("/ws"), kCreated + 100);
  // A link back up the tree would recurse without end; a link elsewhere is
  // not followed either.
  ASSERT_EQ(::symlink(base.c_str(), (base + "day/loop").c_str()), 0);
  put(sandbox_.path("outside/newer.jsonl"), meta("/ws"), kCreated + 900);
  ASSERT_EQ(::symlink(sandbox_.path("outside").c_str(), (base + "linked").c_str()), 0);
  // A FIFO would block an open until a writer came.
  ASSERT_EQ(::mkfifo((base + "fifo.jsonl").c_str(), 0600), 0);
  // A link to a regular file is a log like any other.
  const auto linked_file = put(sandbox_.path("elsewhere/f.jsonl"), meta("/ws"), kCreated + 500);
  ASSERT_EQ(::symlink(linked_file.c_str(), (base + "link.jsonl").c_str()), 0);
  // The answer is the path of the link, not of its target, which lies outside the tree.
  EXPECT_EQ(locate_transcript("codex", "/ws", kCreated, no_env_), base + "link.jsonl");
  ASSERT_EQ(::unlink((base + "link.jsonl").c_str()), 0);
  EXPECT_EQ(locate_transcript("codex", "/ws", kCreated, no_env_), match);
}

TEST_F(Locate, OtherEnginesHaveNoLog) {
  put(home(".claude/projects/-ws/a.jsonl"), "{}");
  EXPECT_EQ(locate_transcript("shell", "/ws", kCreated, no_env_), std::nullopt);
  EXPECT_EQ(locate_transcript("Claude", "/ws", kCreated, no_env_), std::nullopt);
}

// resolve_transcript first reads the binding file and keeps the log it names while that file
// exists. Otherwise it searches the engine's place, weighs whose a log is, and records the choice
// in the binding for the next call. The record is JSON with the path, the agent's session id if
// one was found, and time_only when no record of entered lines backed the choice.
class Binding : public Locate {
 protected:
  SessionRecord session(std::string engine = "claude") {
    SessionRecord s;
    s.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    s.engine = std::move(engine);
    s.cwd = "/ws";
    s.created_at_ms = kCreated;
    return s;
  }
  Paths paths_ = Paths::discover().value();
  // Its directory has to exist: a binding is not written into a missing one.
  std::string binding_ = sandbox_.path("state/transcript.json");
  std::string dir_ = home(".claude/projects/-ws/");
};

TEST_F(Binding, FoundLogIsRecordedWithTheAgentsSessionId) {
  std::string log;
  for (int i = 0; i < 10; ++i)
    log += R"({"type":"user","message":{"content":"x"}})"
           "\n";
  // The init record comes eleventh and is itself broken over two lines with carriage returns; its
  // session id is found all the same.
  log += "{\"type\":\"system\",\r\n\"subtype\":\"init\",\"session_id\":\"c-42\"}\r\n";
  const auto path = put(dir_ + "a.jsonl", log);
  auto bind = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(bind) << bind.error().to_string();
  // A session that keeps no record of what was entered is bound on time alone.
  EXPECT_EQ(*bind, (TranscriptBind{path, "c-42", true}));
  EXPECT_EQ(read_text_file(binding_).value_or(""),
            cat("{\n  \"engine_session_id\": \"c-42\",\n  \"path\": \"", path, "\",\n  \"time_only\": true\n}\n"));
}

TEST_F(Binding, IdBeyondTheFirstLinesIsNotLookedFor) {
  std::string log;
  for (int i = 0; i < 64; ++i) log += "{}\n";
  log += R"({"type":"system","subtype":"init","session_id":"late"})"
         "\n";
  const auto path = put(dir_ + "a.jsonl", log);
  auto bind = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(bind);
  EXPECT_EQ(*bind, (TranscriptBind{path, std::nullopt, true}));
  EXPECT_EQ(read_text_file(binding_).value_or(""), cat("{\n  \"path\": \"", path, "\",\n  \"time_only\": true\n}\n"));
}

TEST_F(Binding, BoundLogIsKeptWhileItExists) {
  const auto first = put(dir_ + "first.jsonl", "{}\n", kCreated);
  ASSERT_TRUE(resolve_transcript(paths_, session(), binding_));
  // Dated back so that a rewrite would show as a fresh modification time in the check below.
  set_mtime(binding_, kCreated - 100000);
  put(dir_ + "newer.jsonl", "{}\n", kCreated + 1000);
  auto again = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, first);
  EXPECT_EQ(file_time_ms(stat_path(binding_)->st_mtim), kCreated - 100000);  // not rewritten

  ASSERT_EQ(::unlink(first.c_str()), 0);
  auto moved = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, dir_ + "newer.jsonl");
  EXPECT_NE(read_text_file(binding_).value_or("").find("newer.jsonl"), std::string::npos);
}

TEST_F(Binding, BindingFormsThatAreReadAndThoseThatAreNot) {
  const auto located = put(dir_ + "located.jsonl", "{}\n");
  const auto other = put(sandbox_.path("other.jsonl"), "");
  struct Case {
    std::string text;
    std::string path;
  };
  // An object and an array with the path first are both read, and a null id or an unknown key does
  // no harm. Text that is not JSON, an object without a path, and a path to nothing or to a
  // directory lead to a new search, which finds located.jsonl.
  const std::vector<Case> cases{
      {cat(R"({"path":")", other, R"(","engine_session_id":null,"extra":1})"), other},
      {cat(R"([")", other, R"(","id-1"])"), other},
      {"not json", located},
      {R"({"engine_session_id":"x"})", located},
      {R"({"path":"/nonexistent/x.jsonl"})", located},
      {cat(R"({"path":")", sandbox_.path(""), R"("})"), located},  // a directory
  };
  for (const auto& c : cases) {
    test::write_file(binding_, c.text);
    auto bind = resolve_transcript(paths_, session(), binding_);
    ASSERT_TRUE(bind) << c.text;
    EXPECT_EQ(bind->path, c.path) << c.text;
  }
}

TEST_F(Binding, NoLogIsAnError) {
  auto none = resolve_transcript(paths_, session(), binding_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "no claude transcript found for session 67e55044-10b1-426f-9247-bb680e5fe0c8 (cwd /ws); the agent may "
            "not have written anything yet");
  auto shell = resolve_transcript(paths_, session("shell"), binding_);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().to_string(),
            "no shell transcript found for session 67e55044-10b1-426f-9247-bb680e5fe0c8 (cwd /ws); the agent may "
            "not have written anything yet");
  EXPECT_FALSE(fs::exists(binding_));
}

// A log born before the session was created, last written a moment before
// it (a predecessor's agent, killed and started again) or since (an agent
// outside any session): the session's own only when its output shows the
// log's turns, as when its agent resumed that conversation.
TEST_F(Binding, ALogBornBeforeTheSessionIsItsOwnOnlyOnProof) {
  struct Case {
    std::string name;
    int64_t last_written;              // ms after the session's creation
    bool own_log;                      // the session's agent has written a log of its own
    std::vector<std::string> entered;  // the lines entered into the session
    std::string shown;                 // the log resolved and bound; empty: none yet
  };
  // Compare the refusals with "resumed", where the log was written 100 ms after creation and its
  // latest prompt was entered. At -1000 the log has not been written since, so the same prompt
  // proves nothing; with the first prompt entered, the line is not the log's latest turn. The
  // doubled space in "resumed" shows that spacing does not matter in the match.
  const std::vector<Case> cases{
      {"predecessor's log", -1000, false, {}, ""},
      {"predecessor's log and its own", -1000, true, {"a prompt of its own"}, "own"},
      {"written on since, and its own", 20, true, {"a prompt of its own"}, "own"},
      {"resumed", 100, false, {"and its  second prompt"}, "old"},
      {"prompt taken again, log not written since", -1000, false, {"and its second prompt"}, ""},
      {"an older turn entered again", 100, false, {"the first prompt of the old conversation"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one session id and one binding path, so what the last round left would be
    // found by the next.
    fs::remove_all(home(""));
    fs::remove_all(sandbox_.path("state"));
    fs::create_directories(sandbox_.path("state"));
    const std::string old_log = dir_ + "old.jsonl";
    put(old_log, cat(claude_turn("the first prompt of the old conversation"), claude_turn("and its second prompt")));
    // A file's birth time cannot be set the way set_mtime sets its modification time. The log is
    // therefore written first, and more than 100 ms of real time pass before the session's
    // creation time is taken.
    const uint64_t born = now_ms();
    ASSERT_TRUE(test::wait_until([&] { return now_ms() > born + 100; }));
    SessionRecord s = session();
    s.created_at_ms = now_ms();
    EnteredLines entered = EnteredLines::create();
    for (const std::string& line : c.entered) entered.add(line, now_ms());
    fs::create_directories(paths_.state_session(s.id));
    test::write_file(entered_lines_path(paths_.state_session(s.id)), entered.to_json_value().dump(2) + "\n");
    // Signed arithmetic, since last_written can be negative. Even -1000 stays within the 5000 ms
    // limit, so the log remains a candidate and its refusal comes from the judgement, not from its
    // age.
    set_mtime(old_log, static_cast<uint64_t>(static_cast<int64_t>(s.created_at_ms) + c.last_written));
    // At +10 this log is older than old.jsonl in the case written at +20, so choosing the newest
    // would give the wrong answer there.
    if (c.own_log) put(dir_ + "own.jsonl", claude_turn("a prompt of its own"), s.created_at_ms + 10);

    auto found = resolve_transcript(paths_, s, binding_);
    if (c.shown.empty()) {
      ASSERT_FALSE(found) << found->path;
      EXPECT_EQ(found.error().kind(), ErrorKind::not_found);
      EXPECT_FALSE(fs::exists(binding_));
    } else {
      ASSERT_TRUE(found) << found.error().to_string();
      EXPECT_EQ(found->path, dir_ + c.shown + ".jsonl");
      // No time_only key: the choice rests on the record of entered lines.
      EXPECT_EQ(read_text_file(binding_).value_or(""), cat("{\n  \"path\": \"", found->path, "\"\n}\n"));
    }
  }
}

// Neighbours are asked on threads where threads can be started; where none
// can, the caller asks them all itself.
TEST_F(Binding, LocatesWhereNoThreadCanBeStarted) {
  auto keep = [&](const Uuid& id, const std::vector<std::string>& lines) {
    EnteredLines entered = EnteredLines::create();
    for (const std::string& line : lines) entered.add(line, kCreated + 5);
    fs::create_directories(paths_.state_session(id));
    test::write_file(entered_lines_path(paths_.state_session(id)), entered.to_json_value().dump(2) + "\n");
  };
  // Two neighbours in the same directory, so there is someone to ask. Their records do not hold "a
  // prompt", so neither has a claim to the log.
  for (const char* tag : {"n1", "n2"}) {
    SessionRecord n = test::placed_record(paths_, "/ws", tag, Phase::exited, kCreated, test::gone_pid());
    n.engine = "claude";
    n.cwd = "/ws";
    test::write_placed_record(paths_, n);
    keep(n.id, {"a prompt of its own"});
  }
  keep(session().id, {"a prompt"});
  const auto log = put(dir_ + "a.jsonl", claude_turn("a prompt"), kCreated + 10);
  test::UnspawnableThreads no_threads;
  auto found = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->path, log);
}

TEST_F(Binding, LogPathThatIsNotUtf8IsUsedButNotRecorded) {
  // The byte 0xFF is never valid in UTF-8, which JSON text requires, so the path cannot be stored.
  // The caller still gets it, and the next call has to search again.
  const auto path = put(dir_ + "a\xff.jsonl", "{}\n");
  auto bind = resolve_transcript(paths_, session(), binding_);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->path, path);
  EXPECT_FALSE(fs::exists(binding_));
}

TEST_F(Binding, NotWrittenIntoAGoneSessionDirectory) {
  const auto path = put(dir_ + "a.jsonl", "{}\n");
  // The directory is never made. The log is still returned, but writing the binding must not bring
  // a removed session's directory back.
  const std::string gone = sandbox_.path("state/sessions/gone/transcript.json");
  auto bind = resolve_transcript(paths_, session(), gone);
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->path, path);
  EXPECT_FALSE(fs::exists(sandbox_.path("state/sessions/gone")));
}

}  // namespace
}  // namespace vorsa
