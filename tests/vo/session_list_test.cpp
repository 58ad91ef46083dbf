// The session list, its numbering and the selectors, on crafted state trees:
// records written as the system writes them, live workers played by this
// test process (its pid is alive, no identity file contradicts it), dead
// ones by a pid no process can have.
#include "vo/session_list.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/fs/atomic_write.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDeadPid = 2147483000;  // above any pid_max: never a process

enum class Worker { live, dead, none };

class SessionTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Paths::discover();
    ASSERT_TRUE(p) << p.error().to_string();
    paths_ = *p;
  }

  // A well-placed record; a live session also gets its socket file.
  SessionRecord add(const std::string& workspace, const std::string& tag, uint64_t created,
                    Phase phase = Phase::running, Worker worker = Worker::live,
                    std::optional<std::string> profile = std::nullopt, const std::string& engine = "shell") {
    SessionRecord r;
    r.id = Uuid::new_v4();
    r.workspace = workspace;
    r.tag = tag;
    r.engine = engine;
    r.profile = std::move(profile);
    r.command = {"sh"};
    r.cwd = workspace;
    r.created_at_ms = created;
    r.updated_at_ms = created;
    r.phase = phase;
    if (worker == Worker::live) r.worker_pid = static_cast<uint32_t>(::getpid());
    if (worker == Worker::dead) r.worker_pid = kDeadPid;
    r.socket_path = paths_.socket(r.id);
    r.history_path = paths_.state_session(r.id) + "/history.bin";
    auto j = to_json_value(r);
    EXPECT_TRUE(j);
    EXPECT_TRUE(atomic_write_json(paths_.record(r.id), *j));
    if (worker == Worker::live) touch(r.socket_path);
    return r;
  }

  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    auto fd = open_file(path, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
  }

  // A record directory whose session.json is torn.
  std::string add_corrupt() {
    const Uuid id = Uuid::new_v4();
    fs::create_directories(paths_.state_session(id));
    auto fd = open_file(paths_.record(id), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(fd && write_all(fd->get(), "{\"schema_version\":1,"));
    return paths_.state_session(id);
  }

  std::string ws(std::string_view name) const { return sandbox_.path(cat("home/", name)); }

  test::Sandbox sandbox_;
  Paths paths_;
};

std::string shown(const Result<SessionRecord>& r) { return r ? r->tag : "error: " + r.error().to_string(); }

TEST(GroupByWorkspace, SortsByComponentAndKeepsListOrderInside) {
  auto rec = [](std::string workspace, std::string tag) {
    SessionRecord r;
    r.workspace = std::move(workspace);
    r.tag = std::move(tag);
    return r;
  };
  const auto groups = group_by_workspace(
      {rec("/a/b-c", "1"), rec("/a/b", "2"), rec("/a/b/c", "3"), rec("/a//b/", "4"), rec("/a/B", "5")});
  std::vector<std::string> got;
  for (const auto& g : groups) {
    std::string line = g.workspace + ":";
    for (const auto& r : g.records) line += " " + r.tag;
    got.push_back(line);
  }
  // "/a/b" and "/a//b/" are one path; "/a/b/c" sorts right after "/a/b".
  EXPECT_EQ(got, (std::vector<std::string>{"/a/B: 5", "/a/b: 2 4", "/a/b/c: 3", "/a/b-c: 1"}));
}

TEST(DisplayWorkspace, HomeIsShownAsTilde) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string want;
  };
  const std::vector<Case> cases{
      {"/home/u", "/home/u", "~"},
      {"/home/u/src/app", "/home/u", "~/src/app"},
      {"/home/u/src/app", "/home/u/", "~/src/app"},
      {"/home/ux/app", "/home/u", "/home/ux/app"},
      {"/srv/tools", "/home/u", "/srv/tools"},
      {"/home/u/src", std::nullopt, "/home/u/src"},
      {"/srv/t\xff", std::nullopt, "/srv/t\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_workspace(c.path, c.home), c.want) << c.path;
}

TEST_F(SessionTree, ListStateAndRunningFilter) {
  std::vector<SessionRecord> records{
      add(ws("a"), "live", 6),
      add(ws("a"), "broken", 5, Phase::running, Worker::dead),
      add(ws("a"), "starting", 4, Phase::starting),
      add(ws("a"), "exiting-dead", 3, Phase::exiting, Worker::none),
      add(ws("a"), "exited", 2, Phase::exited, Worker::none),
      add(ws("a"), "failed-live", 1, Phase::failed),
  };
  std::vector<std::string> states;
  for (const auto& r : records) states.emplace_back(listed_state_name(listed_phase(r)));
  EXPECT_EQ(states, (std::vector<std::string>{"running", "broken", "starting", "broken", "exited", "failed"}));
  keep_running(records);
  std::vector<std::string> kept;
  for (const auto& r : records) kept.push_back(r.tag);
  EXPECT_EQ(kept, (std::vector<std::string>{"live", "starting"}));
}

TEST_F(SessionTree, AStartUnderWayIsListedAsStartingNotBroken) {
  // Records that a start wrote before its worker recorded a pid.
  const SessionRecord starting = add(ws("a"), "starting", 1, Phase::starting, Worker::none);
  const std::string start_lock = paths_.runtime_session(starting.id) + "/start.lock";
  {
    auto held = FileLock::exclusive(start_lock, true);
    ASSERT_TRUE(held);
    EXPECT_EQ(listed_state_name(listed_phase(starting)), "starting");
    // Never for a record past its start.
    SessionRecord running = starting;
    running.phase = Phase::running;
    EXPECT_EQ(listed_state_name(listed_phase(running)), "broken");
  }
  // The start was interrupted: nothing holds the lock any more.
  EXPECT_EQ(listed_state_name(listed_phase(starting)), "broken");

  // The start ended after the listing read the record: what it left counts.
  SessionRecord ended = starting;
  ended.phase = Phase::running;
  ended.worker_pid = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(atomic_write_json(paths_.record(ended.id), to_json_value(ended).value()));
  EXPECT_EQ(listed_state_name(listed_phase(starting)), "running");
}

TEST_F(SessionTree, RendersTheGroupedList) {
  add("/home/u/src/app", "review", 1, Phase::exited, Worker::none, "zodex", "codex");
  add("/home/u/src/app", "default", 2, Phase::running, Worker::live, std::nullopt, "claude");
  add("/srv/tools", "default", 3, Phase::running, Worker::dead);
  auto records = list_records(paths_);
  ASSERT_TRUE(records) << records.error().to_string();
  const auto groups = group_by_workspace(*records);
  EXPECT_EQ(render_session_list(groups, "/home/u", false),
            "[1] ~/src/app (\u25D0 running 1/2)\n"
            "\u251C\u2500\u2500  1  default        claude           \u25CF running\n"
            "\u2514\u2500\u2500  2  review         codex/zodex      \u25CB exited\n"
            "\n"
            "[2] /srv/tools (\u25CB stopped 1)\n"
            "\u2514\u2500\u2500  1  default        shell            \u2717 broken\n"
            "\n"
            "Attach: vo <workspace#> [session#|tag]\n"
            "e.g. vo 3 2, vo 3 zsp, or vo 3 for its first session\n");

  // Colour wraps each piece; the widths are those of the plain text.
  const std::string colored = render_session_list(groups, "/home/u", true);
  EXPECT_EQ(colored.substr(0, colored.find('\n') + 1),
            "\x1b[1m\x1b[36m[1]\x1b[0m \x1b[1m~/src/app\x1b[0m (\x1b[33m\u25D0 running 1/2\x1b[0m)\n");
  EXPECT_NE(colored.find("\x1b[90m\u251C\u2500\u2500\x1b[0m \x1b[2m 1\x1b[0m  \x1b[1mdefault       \x1b[0m "
                         "\x1b[2mclaude          \x1b[0m \x1b[32m\u25CF running\x1b[0m\n"),
            std::string::npos)
      << colored;
  EXPECT_EQ(render_session_list({}, "/home/u", true), "");
}

// A workspace path, a tag, an engine and a profile are others' text: each
// shows its control characters, on its one row.
TEST_F(SessionTree, ShowsControlCharactersOfItsFieldsOnTheirRows) {
  add("/srv/a\x1b]0;t\x07\nb", "t\x1b[8m", 1, Phase::running, Worker::live, "p\tq", "e\x7f");
  auto records = list_records(paths_);
  ASSERT_TRUE(records) << records.error().to_string();
  const std::string list = render_session_list(group_by_workspace(*records), "/home/u", false);
  EXPECT_EQ(list.substr(0, list.find("\n\n")),
            "[1] /srv/a\u241b]0;t\u2407\u240ab (\u25CF running 1)\n"
            "\u2514\u2500\u2500  1  t\u241b[8m          e\u2421/p\u2409q           \u25CF running");
  EXPECT_EQ(render_session_list(group_by_workspace(*records), "/home/u", true).find("\x1b]"), std::string::npos);
}

TEST_F(SessionTree, TheGroupHeaderCountsWhatTheRowsShow) {
  // Workers that die while the list is drawn: each session's phase is
  // asked once, so the header and the rows tell the same.
  const std::vector<SessionRecord> records{add(ws("a"), "one", 2), add(ws("a"), "two", 1)};
  std::map<std::string, int> asked;
  const auto running_then_broken = [&](const SessionRecord& r) -> std::optional<Phase> {
    if (asked[r.tag]++ == 0) return Phase::running;
    return std::nullopt;
  };
  const std::string out = render_session_list(group_by_workspace(records), std::nullopt, false, running_then_broken);
  EXPECT_NE(out.find("(\u25CF running 2)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("broken"), std::string::npos) << out;
  EXPECT_EQ(asked, (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
}

TEST_F(SessionTree, QuickIndexFollowsTheListNumbering) {
  // Workspaces sort as a, b, c; inside b the newest session is number 1.
  add(ws("c"), "only", 1, Phase::exited, Worker::none);
  add(ws("b"), "old", 2);
  add(ws("b"), "zsp", 3);
  add(ws("b"), "new", 4);
  add(ws("a"), "default", 5);
  struct Case {
    uint64_t workspace;
    std::optional<std::string> session;
    std::string want;
  };
  const std::vector<Case> cases{
      {1, std::nullopt, "default"},
      {2, std::nullopt, "new"},
      {2, "2", "zsp"},
      {2, "003", "old"},
      {2, "zsp", "zsp"},
      {3, std::nullopt, "only"},
      {0, std::nullopt, "error: workspace index 0 out of range: 3 workspace(s) found (see `vo list`)"},
      {4, std::nullopt, "error: workspace index 4 out of range: 3 workspace(s) found (see `vo list`)"},
      {2, "0", cat("error: session index 0 out of range: workspace ", ws("b"), " has 3 session(s)")},
      {2, "4", cat("error: session index 4 out of range: workspace ", ws("b"), " has 3 session(s)")},
      {2, "99999999999999999999", cat("error: session index 0 out of range: workspace ", ws("b"), " has 3 session(s)")},
      {2, "7a", cat("error: no session tagged \"7a\" in workspace ", ws("b"))},
      {2, "", cat("error: no session tagged \"\" in workspace ", ws("b"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(resolve_quick_index(paths_, c.workspace, c.session)), c.want)
        << c.workspace << " " << c.session.value_or("-");
  }
}

TEST_F(SessionTree, ShortDigitSelectorsAreWorkspaceNumbers) {
  const SessionRecord a = add(ws("a"), "default", 2);
  add(ws("b"), "default", 1);
  auto pick = [&](std::optional<std::string> selector, std::optional<std::string> workspace = std::nullopt,
                  std::optional<std::string> tag = std::nullopt) {
    auto r = resolve(paths_, TargetArgs{std::move(selector), std::move(workspace), std::move(tag)});
    return r ? r->workspace : "error: " + r.error().to_string();
  };
  EXPECT_EQ(pick("2"), ws("b"));
  EXPECT_EQ(pick("0000001"), ws("a"));
  // Eight digits are an id prefix; a digit selector beside --tag goes to
  // the registry's selection as it is.
  EXPECT_EQ(pick("12345678"), "error: no matching session");
  EXPECT_EQ(pick("2", std::nullopt, "default"),
            "error: no matching session; a UUID prefix needs at least 8 characters");
  EXPECT_EQ(pick(a.id.to_string().substr(0, 8)), ws("a"));
  EXPECT_EQ(pick(ws("b") + ":default"), ws("b"));
  EXPECT_EQ(pick(std::nullopt, ws("a")), ws("a"));
}

TEST_F(SessionTree, EmptyRegistry) {
  EXPECT_EQ(shown(resolve_quick_index(paths_, 1, std::nullopt)), "error: no sessions found (see `vo start`)");
}

// The real program: output format, streams and statuses.
class VoList : public SessionTree {
 protected:
  test::RunResult vo(std::vector<std::string> args) {
    args.insert(args.begin(), VO_BIN);
    return test::run(args);
  }
};

TEST_F(VoList, PrintsGroupsNewestFirstAndRunningOnly) {
  add(ws("app"), "review", 1, Phase::exited, Worker::none, "zodex", "codex");
  add(ws("app"), "default", 2, Phase::running, Worker::live, std::nullopt, "claude");
  add(ws("app"), "spare", 3, Phase::running, Worker::dead);
  add("/srv/tools", "default", 4, Phase::failed, Worker::none);
  add("/srv/tools", "x", 5, Phase::starting);

  const auto list = vo({"list"});
  EXPECT_EQ(list.exit_code(), 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out,
            "[1] /srv/tools (\u25CB stopped 2)\n"  // starting is not running
            "\u251C\u2500\u2500  1  x              shell            \u25D0 starting\n"
            "\u2514\u2500\u2500  2  default        shell            \u2717 failed\n"
            "\n"
            "[2] ~/app (\u25D0 running 1/3)\n"
            "\u251C\u2500\u2500  1  spare          shell            \u2717 broken\n"
            "\u251C\u2500\u2500  2  default        claude           \u25CF running\n"
            "\u2514\u2500\u2500  3  review         codex/zodex      \u25CB exited\n"
            "\n"
            "Attach: vo <workspace#> [session#|tag]\n"
            "e.g. vo 3 2, vo 3 zsp, or vo 3 for its first session\n");
  EXPECT_EQ(vo({}).out, list.out);
  EXPECT_EQ(vo({"ls"}).out, list.out);

  const auto running = vo({"list", "--running"});
  EXPECT_EQ(running.exit_code(), 0);
  EXPECT_EQ(running.out,
            "[1] /srv/tools (\u25CB stopped 1)\n"
            "\u2514\u2500\u2500  1  x              shell            \u25D0 starting\n"
            "\n"
            "[2] ~/app (\u25CF running 1)\n"
            "\u2514\u2500\u2500  1  default        claude           \u25CF running\n"
            "\n"
            "Attach: vo <workspace#> [session#|tag]\n"
            "e.g. vo 3 2, vo 3 zsp, or vo 3 for its first session\n");
}

// `vo list` with its standard output on a fresh pseudo-terminal; returns
// what it wrote there.
std::string list_on_terminal() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  UniqueFd master_fd(master), slave_fd(slave);
  test::Child child = test::Child::fork([&] {
    ::dup2(slave, STDOUT_FILENO);
    ::execl(VO_BIN, VO_BIN, "list", static_cast<char*>(nullptr));
    return 127;
  });
  slave_fd.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  // EIO once the last holder of the terminal's other end has closed it.
  while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  auto status = child.wait();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return out;
}

TEST_F(VoList, ColourOnlyOnATerminalWithoutNoColor) {
  add(ws("a"), "default", 1);
  EXPECT_EQ(vo({"list"}).out.find('\x1b'), std::string::npos);  // a pipe: never coloured
  sandbox_.set_env("NO_COLOR", std::nullopt);
  EXPECT_NE(list_on_terminal().find("\x1b[32m\u25CF running\x1b[0m"), std::string::npos);
  sandbox_.set_env("NO_COLOR", "");  // set, even empty: no colour
  const std::string plain = list_on_terminal();
  EXPECT_NE(plain.find("[1] ~/a"), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
}

TEST_F(VoList, JsonListingIsTheSnapshot) {
  const SessionRecord live = add(ws("a"), "live", 2);
  const SessionRecord exited = add(ws("b"), "old", 1, Phase::exited, Worker::none);
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json"}, {"list", "--json"}, {"--json", "ls"}}) {
    const auto r = vo(args);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ASSERT_EQ(r.out.back(), '\n');
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["id"], live.id.to_string());
    EXPECT_EQ(doc[0]["worker_alive"], true);
    EXPECT_EQ(doc[1]["id"], exited.id.to_string());
    EXPECT_EQ(r.out, doc.dump(2) + "\n");  // pretty, two-space indent
  }
  const auto running = nlohmann::json::parse(vo({"list", "--running", "--json"}).out);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], live.id.to_string());
}

TEST_F(VoList, EmptyRegistryPrintsNothing) {
  const auto r = vo({"list"});
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto one = vo({"1"});
  EXPECT_EQ(one.exit_code(), 1);
  EXPECT_EQ(one.err, "vo: no sessions found (see `vo start`)\n");
}

// A torn record must not hide the sessions that can be read: they are listed
// and can be picked by number; the unreadable entry is reported, and the
// command fails because its view is not the whole registry.
TEST_F(VoList, CorruptRecordHidesNothingElse) {
  add(ws("a"), "first", 2);
  add(ws("b"), "second", 1, Phase::exited, Worker::none);
  const std::string corrupt = add_corrupt();

  const auto r = vo({"list"});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_NE(r.out.find("[1] ~/a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[2] ~/b"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind(cat("vo: load session registry entry ", corrupt, ": parse ", corrupt, "/session.json: "), 0),
            0u)
      << r.err;

  // The numbers shown still select.
  const auto pick = vo({"2"});
  EXPECT_EQ(pick.exit_code(), 1);
  EXPECT_NE(pick.err.find("has already exited"), std::string::npos) << pick.err;
}

// Sessions started with another runtime directory (same state directory)
// cannot be reached from this one: each is a line of its own, and what to
// do about them is said once, naming that directory.
TEST_F(VoList, SessionsOfAnotherRuntimeDirectoryAreALineEachAndTheRemedyIsSaidOnce) {
  add(ws("a"), "here", 9);
  const std::string other = sandbox_.path("other-runtime");
  std::vector<std::string> dirs;
  for (int i = 0; i < 3; ++i) {
    SessionRecord r = add(ws("b"), cat("t", i), static_cast<uint64_t>(i + 1));
    r.socket_path = cat(other, "/sessions/", r.id.to_string(), "/control.sock");
    ASSERT_TRUE(atomic_write_json(paths_.record(r.id), *to_json_value(r)));
    dirs.push_back(paths_.state_session(r.id));
  }
  const std::string remedy = cat("sessions of this state directory were started with the runtime directory ", other,
                                 ", not ", paths_.runtime_dir, "; set VORSA_RUNTIME_DIR to it to reach them");

  const auto r = vo({"list"});
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_NE(r.out.find("[1] ~/a"), std::string::npos) << r.out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.err.size();) {
    const size_t end = r.err.find('\n', at);
    lines.push_back(r.err.substr(at, end - at));
    at = end == std::string::npos ? r.err.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << r.err;
  EXPECT_EQ(lines[0], "vo: 3 session registry entries cannot be read:");
  std::vector<std::string> named(lines.begin() + 1, lines.begin() + 4);
  std::sort(named.begin(), named.end());
  std::sort(dirs.begin(), dirs.end());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(named[i].rfind(cat("  load session registry entry ", dirs[i], ": "), 0), 0u) << named[i];
    EXPECT_EQ(named[i].find("VORSA_RUNTIME_DIR"), std::string::npos) << named[i];
  }
  EXPECT_EQ(lines[4], remedy);

  // A command that needs the whole registry fails on the first of them,
  // and says the same remedy.
  const auto status = vo({"status", ":here"});
  EXPECT_EQ(status.exit_code(), 1);
  EXPECT_EQ(status.err.find('\n'), status.err.size() - 1) << status.err;
  EXPECT_NE(status.err.find("; " + remedy + "\n"), std::string::npos) << status.err;
}

TEST_F(VoList, WorkspaceNumbersAreDecimal) {
  // Ten workspaces: "010" is the tenth, never octal 8.
  std::vector<SessionRecord> records;
  for (int i = 0; i < 10; ++i) {
    records.push_back(
        add(ws(cat("w", static_cast<char>('a' + i))), "t", static_cast<uint64_t>(i), Phase::exited, Worker::none));
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"010"}, {"quick-attach", "10"}, {"attach", "10"}}) {
    const auto r = vo(args);
    EXPECT_EQ(r.exit_code(), 1) << args[0];
    const std::string id = records[9].id.to_string();
    EXPECT_EQ(r.err, cat("vo: session ", id, " has already exited (see `vo status ", id,
                         "` for details); run `vo kill ", id, "` to remove it\n"))
        << args[0];
  }
  const auto tag = vo({"3", "t"});
  EXPECT_NE(tag.err.find(records[2].id.to_string()), std::string::npos) << tag.err;
}

TEST_F(VoList, LiveSessionReachesTheAttachClient) {
  const SessionRecord live = add(ws("a"), "default", 1);
  const auto r = vo({"1", "default"});
  // It gets as far as connecting to the session's worker, which nobody plays here.
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err.rfind("vo: connect " + live.socket_path + ": ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vorsa
