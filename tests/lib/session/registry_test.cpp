#include "lib/session/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/base/json.hpp"
#include "lib/fs/atomic_write.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

// Restores the working directory when dropped.
class CwdGuard {
 public:
  CwdGuard() : saved_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p) << p.error().to_string();
    paths_ = *p;
    workspace_ = sandbox_.path("work");
    fs::create_directories(workspace_);
  }

  // A well-placed record of a session, written as the system writes it.
  SessionRecord add(const std::string& id, uint64_t created, const std::string& tag = "default",
                    std::optional<std::string> workspace = std::nullopt) {
    SessionRecord r;
    r.id = *Uuid::parse(id);
    r.workspace = workspace ? *workspace : workspace_;
    r.tag = tag;
    r.engine = "shell";
    r.command = {"sh"};
    r.cwd = r.workspace;
    r.created_at_ms = created;
    r.updated_at_ms = created;
    r.socket_path = paths_.socket(r.id);
    r.history_path = paths_.state_session(r.id) + "/history.bin";
    write(r);
    return r;
  }
  void write(const SessionRecord& r) {
    auto j = to_json_value(r);
    ASSERT_TRUE(j);
    ASSERT_TRUE(atomic_write_json(paths_.record(r.id), *j));
  }
  void write_text(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd->get(), text));
  }
  std::string sessions() const { return paths_.state_dir + "/sessions"; }

  std::vector<std::string> listed_ids() {
    auto list = list_records(paths_);
    std::vector<std::string> out;
    if (!list) {
      out.push_back("error: " + list.error().to_string());
      return out;
    }
    for (const auto& r : *list) out.push_back(r.id.to_string().substr(0, 8));
    return out;
  }
  std::string resolved(std::optional<std::string> selector, std::optional<std::string> workspace = std::nullopt,
                       std::optional<std::string> tag = std::nullopt) {
    auto r = resolve_record(paths_, selector, workspace, tag);
    return r ? r->id.to_string().substr(0, 8) : r.error().to_string();
  }

  test::Sandbox sandbox_;
  Paths paths_;
  std::string workspace_;
};

constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kC = "cccccccc-0000-4000-8000-000000000003";
constexpr const char* kA2 = "aaaaaaaa-1111-4000-8000-000000000004";  // shares 8 characters with kA

TEST_F(Registry, EmptyRegistry) {
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
  EXPECT_EQ(resolved(std::string(kA)), "no matching session");
  EXPECT_EQ(resolved(std::nullopt, workspace_), "no matching session");
}

TEST_F(Registry, ListsNewestFirstAndTiesKeepDirectoryOrder) {
  add(kA, 5);
  add(kB, 9);
  add(kC, 5);
  std::vector<std::string> ties;
  for (const auto& e : fs::directory_iterator(sessions())) {
    std::string name = e.path().filename();
    if (name != kB) ties.push_back(name.substr(0, 8));
  }
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"bbbbbbbb", ties[0], ties[1]}));
}

TEST_F(Registry, VanishedOrUnwrittenRecordsAreSkipped) {
  add(kA, 1);
  fs::create_directories(sessions() + "/" + kB);  // created, session.json not yet written
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"aaaaaaaa"});
  auto by_id = read_session_record(paths_, *Uuid::parse(kB));
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().to_string(),
            cat("read ", sessions(), "/", kB, "/session.json: No such file or directory (os error 2)"));
  // An entry named by another form of the UUID is read through the canonical
  // directory, which here does not exist.
  fs::create_directories(sessions() + "/CCCCCCCC-0000-4000-8000-000000000003");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"aaaaaaaa"});
}

// Anything unexpected fails the whole listing (and with it every selection)
// rather than letting a conflict test decide on a partial view; the message
// names the entry so that it can be removed.
TEST_F(Registry, UnexpectedEntriesFailTheListingAndNameTheEntry) {
  const std::string a_dir = sessions() + "/" + kA;
  const std::string a_json = a_dir + "/session.json";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"stray file", [&] { write_text(sessions() + "/notes.txt", "x"); },
       cat("session registry entry ", sessions(), "/notes.txt is not a directory")},
      {"symbolic link to a session", [&] { fs::create_directory_symlink(a_dir, sessions() + "/" + kB); },
       cat("session registry entry ", sessions(), "/", kB, " is not a directory")},
      {"directory named tmp", [&] { fs::create_directories(sessions() + "/tmp"); },
       cat("session registry directory ", sessions(), "/tmp is not named by a UUID: ")},
      {"name not UTF-8", [&] { fs::create_directories(sessions() + "/x\xff"); },
       cat("session registry entry ", sessions(), "/x\xEF\xBF\xBD is not UTF-8")},
      {"corrupt record", [&] { write_text(a_json, "{\"schema_version\":1,"); },
       cat("load session registry entry ", a_dir, ": parse ", a_json,
           ": EOF while parsing an object at line 1 column 20")},
      // Refused by its status, before a byte is read: one that never
      // ends, one that would take long to read (its size said shows that
      // nothing was).
      {"record that never ends",
       [&] {
         fs::remove(a_json);
         fs::create_symlink("/dev/zero", a_json);
       },
       cat("load session registry entry ", a_dir, ": read ", a_json, ": not a regular file")},
      {"huge sparse record", [&] { fs::resize_file(a_json, uintmax_t{1} << 40); },
       cat("load session registry entry ", a_dir, ": read ", a_json, ": file is larger than ", kMaxRecordBytes,
           " bytes (", uintmax_t{1} << 40, " bytes)")},
      {"unsupported schema",
       [&] {
         SessionRecord r = *read_record(a_json);
         r.schema_version = 2;
         write(r);
       },
       cat("load session registry entry ", a_dir, ": unsupported session schema 2")},
      {"record of another id",
       [&] {
         SessionRecord r = *read_record(a_json);
         r.id = *Uuid::parse(kC);
         write_text(a_json, json::to_pretty(*to_json_value(r)));
       },
       cat("load session registry entry ", a_dir, ": session record ", a_json, " contains id ", kC,
           ", expected directory id ", kA)},
      {"socket elsewhere",
       [&] {
         SessionRecord r = *read_record(a_json);
         r.socket_path = "/tmp/control.sock";
         write(r);
       },
       cat("load session registry entry ", a_dir, ": session record ", a_json,
           " contains socket path /tmp/control.sock, expected ", paths_.socket(*Uuid::parse(kA)))},
      {"history elsewhere",
       [&] {
         SessionRecord r = *read_record(a_json);
         r.history_path = a_dir + "/other.bin";
         write(r);
       },
       cat("load session registry entry ", a_dir, ": session record ", a_json, " contains history path ", a_dir,
           "/other.bin, expected ", a_dir, "/history.bin")},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions());
    fs::create_directories(sessions());
    add(kA, 1);
    add(kC, 2);
    c.prepare();
    auto got = listed_ids();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind("error: " + c.message, 0), 0u) << c.name << ": " << got[0];
    EXPECT_EQ(resolved(std::string(kC)).rfind(c.message, 0), 0u) << c.name;

    // The scan behind the listing keeps what it could read beside the
    // same failure, for views that show what they can.
    auto scan = scan_records(paths_);
    ASSERT_TRUE(scan) << c.name;
    ASSERT_EQ(scan->failures.size(), 1u) << c.name;
    EXPECT_EQ(scan->failures[0].to_string().rfind(c.message, 0), 0u) << c.name;
    // A record that is there but cannot be read or trusted is named: only
    // its removal ends the failure.
    const bool record_fails = c.message.starts_with("load session registry entry ");
    EXPECT_EQ(scan->unreadable, record_fails ? std::vector<Uuid>{*Uuid::parse(kA)} : std::vector<Uuid>{}) << c.name;
    ASSERT_FALSE(scan->records.empty()) << c.name;
    EXPECT_EQ(scan->records.front().id.to_string(), kC) << c.name;
    // None of these is a session of another runtime root.
    EXPECT_EQ(scan->remedy(), std::nullopt) << c.name;
  }
}

// A record whose socket lies where another runtime root keeps its session
// names that root; each root is named once, in byte order, and only in the
// remedy, which follows the first failure once.
TEST_F(Registry, RecordsOfOtherRuntimeRootsNameEachRootOnce) {
  const std::string r1 = sandbox_.path("r1"), r2 = sandbox_.path("r2");
  auto socket_in = [](const std::string& root, const char* id) { return cat(root, "/sessions/", id, "/control.sock"); };
  const std::pair<const char*, std::string> placed[] = {
      {kA, socket_in(r2, kA)},
      {kB, socket_in(r1, kB)},
      {kC, socket_in(r2, kC)},
      {kA2, socket_in(r1, kA)},  // another session's directory: no root
  };
  for (const auto& [id, socket] : placed) {
    SessionRecord r = add(id, 1);
    r.socket_path = socket;
    write(r);
  }
  auto scan = scan_records(paths_);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->failures.size(), 4u);
  const std::string remedy =
      cat("sessions of this state directory were started with the runtime directory ", r1, " or ", r2, ", not ",
          paths_.runtime_dir, "; set VORSA_RUNTIME_DIR to the one a session names to reach them");
  EXPECT_EQ(scan->remedy(), remedy);
  EXPECT_EQ(scan->first_failure().to_string(), scan->failures[0].to_string() + "; " + remedy);
  std::string all = "4 session registry entries cannot be read:";
  for (const Error& e : scan->failures) all += "\n  " + e.to_string();
  EXPECT_EQ(scan->all_failures().to_string(), all + "\n" + remedy);
  // Their workers and locks live under the other root: none is offered for
  // forgetting from here, but the record in another session's directory is.
  EXPECT_EQ(scan->unreadable, std::vector<Uuid>{*Uuid::parse(kA2)});
}

TEST_F(Registry, PlacementComparesPathsByComponent) {
  SessionRecord r = add(kA, 1);
  r.socket_path = paths_.runtime_dir + "//sessions/./" + kA + "/control.sock/";
  write(r);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"aaaaaaaa"});
}

TEST_F(Registry, ReadRecordErrors) {
  add(kA, 1);
  const std::string path = paths_.record(*Uuid::parse(kA));
  EXPECT_TRUE(read_record(path));
  EXPECT_EQ(read_record(path + ".missing").error().to_string(),
            cat("read ", path, ".missing: No such file or directory (os error 2)"));
  write_text(path, "[]");
  EXPECT_EQ(
      read_record(path).error().to_string(),
      cat("parse ", path, ": invalid length 0, expected struct SessionRecord with 27 elements at line 1 column 2"));
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must not block
  EXPECT_EQ(read_record(path).error().to_string(), cat("read ", path, ": not a regular file"));
}

TEST_F(Registry, SelectionByIdAndPrefix) {
  add(kA, 1);
  add(kA2, 2);
  add(kB, 3, "other");
  add(kC, 4, "third", sandbox_.path("weird:ws"));
  fs::create_directories(sandbox_.path("weird:ws"));
  struct Case {
    std::string selector;
    std::string result;
  } cases[] = {
      {kA, "aaaaaaaa"},
      {"AAAAAAAA-0000-4000-8000-000000000001", "aaaaaaaa"},
      {"bbbbbbbb", "bbbbbbbb"},
      {"BBBBBBBB-0", "bbbbbbbb"},
      // 7 characters are not enough, and the refusal says so; a word that
      // cannot begin an id is only not found.
      {"bbbbbbb", "no matching session; a UUID prefix needs at least 8 characters"},
      {"591E", "no matching session; a UUID prefix needs at least 8 characters"},
      {"build", "no matching session"},
      {"bbbb-000", "no matching session"},
      {"aaaaaaaa", "selector is ambiguous; use a longer UUID"},
      {"aaaaaaaa-1", "aaaaaaaa"},
      {std::string(kB) + "0", "no matching session"},  // longer than any id
      {"zzzzzzzz", "no matching session"},
      {workspace_ + ":other", "bbbbbbbb"},
      {workspace_ + ":OTHER", "no matching session"},
      {sandbox_.path("weird:ws") + ":third", "cccccccc"},
      {sandbox_.root() + "/./weird:ws/:third", "cccccccc"},  // found through the split at the last ':'
      {sandbox_.path("missing/deeper") + ":other", "no matching session"},
      {"no-colon-here", "no matching session"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.selector), c.result) << c.selector;
}

TEST_F(Registry, SelectionByWorkspaceAndTag) {
  CwdGuard cwd;
  add(kA, 1);  // workspace_, "default"
  add(kB, 2, "build");
  fs::current_path(sandbox_.root());
  // A relative workspace is canonicalised against the current directory;
  // the text itself never matches a record's absolute selector.
  EXPECT_EQ(resolved(std::string("work:build")), "bbbbbbbb");
  EXPECT_EQ(resolved(std::string("./work/../work:default")), "aaaaaaaa");
  // Workspace and tag arguments are ignored when a selector is given.
  EXPECT_EQ(resolved(std::string("bbbbbbbb"), "/nowhere", "default"), "bbbbbbbb");
  EXPECT_EQ(resolved(std::nullopt, std::string("work"), std::string("build")), "bbbbbbbb");
  EXPECT_EQ(resolved(std::nullopt, workspace_ + "/", std::nullopt), "aaaaaaaa");
  EXPECT_EQ(resolved(std::nullopt, std::string("work"), std::string("nope")), "no matching session");
  // No arguments: the current directory and tag "default".
  fs::current_path(workspace_);
  EXPECT_EQ(resolved(std::nullopt), "aaaaaaaa");
  // Without a selector the canonicalisation error is reported as it is.
  EXPECT_EQ(resolved(std::nullopt, std::string("/nonexistent/.."), std::nullopt), "invalid workspace");

  // Two records holding one workspace and tag: ambiguous, never a guess.
  add(kC, 3, "build");
  EXPECT_EQ(resolved(std::nullopt, workspace_, std::string("build")), "selector is ambiguous; use a longer UUID");
  EXPECT_EQ(resolved(workspace_ + ":build"), "selector is ambiguous; use a longer UUID");
}

TEST_F(Registry, NewestHolderOfAWorkspaceAndTagWins) {
  const std::string elsewhere = sandbox_.path("elsewhere");
  fs::create_directories(elsewhere);
  add(kB, 9, "build");
  add(kA, 5, "build");
  add(kC, 20, "other");
  add(kA2, 30, "build", elsewhere);
  auto records = list_records(paths_);
  ASSERT_TRUE(records) << records.error().to_string();
  auto newest = [&](const std::string& workspace, std::string_view tag) -> std::string {
    const SessionRecord* r = newest_holding(*records, workspace, tag);
    return r ? r->id.to_string().substr(0, 8) : "none";
  };
  EXPECT_EQ(newest(workspace_, "build"), "bbbbbbbb");         // created later, whatever the directory order
  EXPECT_EQ(newest(workspace_ + "//", "build"), "bbbbbbbb");  // compared as paths
  EXPECT_EQ(newest(elsewhere, "build"), "aaaaaaaa");
  EXPECT_EQ(newest(workspace_, "other"), "cccccccc");
  EXPECT_EQ(newest(workspace_, "Build"), "none");
  EXPECT_EQ(newest(workspace_, "default"), "none");
  // A selection among the same holders refuses to guess.
  EXPECT_EQ(resolved(workspace_ + ":build"), "selector is ambiguous; use a longer UUID");
}

// A rewrite lands only in a session directory that still exists: once a
// removal took it, writing would bring the session back as a ghost.
TEST_F(Registry, RewriteNeverRecreatesARemovedSession) {
  SessionRecord r = add("6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", 1);
  r.phase = Phase::failed;
  auto written = rewrite_session_record(paths_, r);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(*written);
  EXPECT_EQ(read_record(paths_.record(r.id)).value(), r);

  fs::remove_all(paths_.state_session(r.id));
  auto skipped = rewrite_session_record(paths_, r);
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_FALSE(*skipped);
  EXPECT_FALSE(fs::exists(paths_.state_session(r.id)));
  EXPECT_TRUE(list_records(paths_).value().empty());
}

TEST(PublicRecord, OnlyPublicEnvironmentKeysSurvive) {
  SessionRecord r;
  r.env = {{"PATH", "/bin"}, {"HOME", "/h"}, {"CODEX_HOME", "/c"}, {"codex_home", "/x"}, {"GROK_HOME ", "/g"}};
  r.env_unset = {"SECRET"};
  r.command = {"agent", "--key", "k"};
  r.error = "e";
  SessionRecord p = public_session_record(r);
  EXPECT_EQ(p.env, (std::map<std::string, std::string>{{"CODEX_HOME", "/c"}}));
  p.env = r.env;
  EXPECT_EQ(p, r);
  EXPECT_EQ(public_env_filter({{"CLAUDE_CONFIG_DIR", "a"}, {"GROK_HOME", "b"}, {"CODEX_HOME", "c"}}).size(), 3u);
}

}  // namespace
}  // namespace vorsa
