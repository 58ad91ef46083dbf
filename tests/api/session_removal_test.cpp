// Removing and rewriting a session's state from the client, on records
// placed in the sandbox's registry.
#include "api/end/session_removal.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "api/leftovers/session_leftovers.hpp"
#include "lib/fs/file_lock.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/session/registry.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

namespace fs = std::filesystem;

class SessionRemoval : public testing::Test {
 protected:
  SessionRemoval() : paths_(Paths::discover().value()) {}

  SessionRecord placed(Phase phase) {
    SessionRecord r = test::placed_record(paths_, sandbox_.path("ws"), "default", phase, 1, test::gone_pid());
    test::write_placed_record(paths_, r);
    EXPECT_TRUE(ensure_private_dir(paths_.runtime_session(r.id)));
    return r;
  }

  test::Sandbox sandbox_;
  Paths paths_;
};

TEST(ContainmentProof, TheRecordedFlagWinsElseARecordedExitProves) {
  const ExitInfo exit{0, std::nullopt, false, 1};
  struct Case {
    std::optional<bool> flag;
    std::optional<ExitInfo> exit;
    bool proven;
  };
  const std::vector<Case> cases{{true, std::nullopt, true},
                                {false, exit, false},
                                {std::nullopt, exit, true},
                                {std::nullopt, std::nullopt, false}};
  for (const Case& c : cases) {
    SessionRecord r;
    r.containment_empty = c.flag;
    r.exit = c.exit;
    EXPECT_EQ(containment_proven_empty(r), c.proven) << c.flag.value_or(2) << " " << c.exit.has_value();
  }
}

TEST_F(SessionRemoval, MarkingABrokenSessionRewritesTheFreshRecordOnly) {
  SessionRecord in_hand = placed(Phase::running);
  SessionRecord on_disk = in_hand;
  on_disk.last_activity_ms = 99;  // written by someone else since
  test::write_placed_record(paths_, on_disk);

  ASSERT_TRUE(mark_broken_workload_killed(paths_, in_hand));
  SessionRecord marked = read_record(paths_.record(in_hand.id)).value();
  EXPECT_EQ(marked.phase, Phase::failed);
  EXPECT_EQ(marked.containment_empty, true);
  EXPECT_EQ(marked.error, std::string(kBrokenWorkloadKilledError));
  EXPECT_EQ(marked.last_activity_ms, 99u);
  EXPECT_EQ(marked.exit, std::nullopt);
  EXPECT_FALSE(fs::exists(paths_.runtime_session(in_hand.id)));

  // Removed meanwhile (a concurrent forget or prune): it stays removed.
  SessionRecord gone = placed(Phase::running);
  fs::remove_all(paths_.state_session(gone.id));
  auto st = mark_broken_workload_killed(paths_, gone);
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_FALSE(fs::exists(paths_.state_session(gone.id)));
  EXPECT_FALSE(fs::exists(paths_.runtime_session(gone.id)));
  EXPECT_EQ(list_records(paths_).value().size(), 1u);
}

// The events of one inotify instance, in the order they happened, as
// "<watch label> <moved|deleted> <name>".
class ChangeLog {
 public:
  ChangeLog() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~ChangeLog() { ::close(fd_); }
  void watch(const std::string& label, const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_DELETE);
    ASSERT_GE(wd, 0) << dir;
    labels_[wd] = label;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    alignas(struct inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        if (e->mask & (IN_MOVED_FROM | IN_DELETE)) {
          out.push_back(cat(labels_[e->wd], (e->mask & IN_MOVED_FROM) ? " moved " : " deleted ", e->name));
        }
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> labels_;
};

TEST_F(SessionRemoval, ARemovalTakesTheRecordAwayInOneRenameBeforeDeletingAnything) {
  const std::vector<std::pair<std::string, std::function<Status(const SessionRecord&)>>> removals{
      {"remove_session_state", [&](const SessionRecord& r) { return remove_session_state(paths_, r.id); }},
      {"forget_session",
       [&](const SessionRecord& r) -> Status {
         TRY(forget_session(paths_, ProcessRoots{}, r));
         return ok();
       }},
  };
  for (const auto& [name, remove] : removals) {
    SessionRecord r = placed(Phase::exited);
    test::write_file(paths_.state_session(r.id) + "/history.bin", "typed secret");
    test::write_file(paths_.runtime_session(r.id) + "/worker.lock", "");
    test::write_file(paths_.launch_environment(r.id), "{\"TOKEN\": \"secret\"}");
    ChangeLog log;
    log.watch("registry", paths_.state_sessions_dir());
    log.watch("state", paths_.state_session(r.id));
    log.watch("runtime", paths_.runtime_session(r.id));

    auto removed = remove(r);
    ASSERT_TRUE(removed) << name << ": " << removed.error().to_string();
    EXPECT_FALSE(fs::exists(paths_.state_session(r.id))) << name;
    EXPECT_FALSE(fs::exists(paths_.runtime_session(r.id))) << name;
    EXPECT_TRUE(!fs::exists(paths_.retired_sessions_dir()) || fs::is_empty(paths_.retired_sessions_dir())) << name;

    // The record leaves the registry with the whole directory, before any
    // file is deleted; the runtime directory's secrets go before the rest.
    const std::vector<std::string> events = log.events();
    ASSERT_FALSE(events.empty()) << name;
    EXPECT_EQ(events.front(), "registry moved " + r.id.to_string()) << name;
    std::vector<std::string> runtime;
    for (const std::string& e : events) {
      if (e.starts_with("runtime ")) runtime.push_back(e);
    }
    ASSERT_FALSE(runtime.empty()) << name;
    EXPECT_EQ(runtime.front(), "runtime deleted launch-environment.json") << name;
  }
}

TEST_F(SessionRemoval, ASessionRemovedMeanwhileCountsAsRemoved) {
  SessionRecord r = placed(Phase::exited);
  ASSERT_TRUE(remove_session_state(paths_, r.id));
  EXPECT_FALSE(fs::exists(paths_.state_session(r.id)));
  EXPECT_FALSE(fs::exists(paths_.runtime_session(r.id)));

  // Listed, then removed by another process before this one's turn.
  SessionRecord missing = placed(Phase::exited);
  fs::remove_all(paths_.state_session(missing.id));
  auto st = remove_session_state(paths_, missing.id);
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_FALSE(fs::exists(paths_.runtime_session(missing.id)));

  // A forget that finds it gone says so, whatever the record in hand says
  // of its containment: it proved nothing itself.
  for (bool proven : {true, false}) {
    SessionRecord resolved = placed(Phase::exited);
    resolved.containment_empty = proven;
    fs::remove_all(paths_.state_session(resolved.id));
    auto forgotten = forget_session(paths_, ProcessRoots{}, resolved);
    ASSERT_TRUE(forgotten) << forgotten.error().to_string();
    EXPECT_EQ(forgotten->proof, Forgotten::Proof::removed_meanwhile) << proven;
  }
}

TEST_F(SessionRemoval, LeftoversAreTheDirectoriesThatNoRecordAndNoLockOwn) {
  const std::string retired = paths_.retired_sessions_dir();
  // Ids in byte order, so that the expected order is the listing's.
  std::vector<Uuid> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Uuid::new_v4());
  std::sort(ids.begin(), ids.end(), [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
  auto runtime = [&](size_t i) { return paths_.runtime_session(ids[i]); };
  auto state = [&](size_t i) { return paths_.state_session(ids[i]); };
  auto archive = [&](size_t i) { return retired + "/" + ids[i].to_string(); };
  auto put = [](const std::string& dir, const std::string& name, std::string_view bytes) {
    ASSERT_TRUE(ensure_private_dir(dir));
    test::write_file(dir + "/" + name, bytes);
  };

  // 0: a start killed before its first record.
  put(runtime(0), "launch-environment.json", "{}");
  // 1: an interrupted removal of an earlier version: a record-less state
  // directory and its runtime one.
  put(state(1), "history.bin", "typed secret");
  ASSERT_TRUE(ensure_private_dir(runtime(1)));
  // 2: a removal interrupted between its move and its deletion.
  put(archive(2), "history.bin", "typed secret");
  // 3: no record, but its start holds the start lock.
  ASSERT_TRUE(ensure_private_dir(state(3)));
  std::optional<FileLock> start_lock(FileLock::exclusive(paths_.start_lock(ids[3]), true).value());
  // 4: no record, but a worker holds its lock.
  std::optional<FileLock> worker_lock(FileLock::exclusive(paths_.worker_lock(ids[4]), true).value());
  // 5: a registered session, with an archive of its id.
  test::write_placed_record(
      paths_, test::placed_record(paths_, sandbox_.path("ws"), "default", Phase::exited, 1, std::nullopt, ids[5]));
  ASSERT_TRUE(ensure_private_dir(archive(5)));
  // Not named by a session id, or not a directory: not ours.
  ASSERT_TRUE(ensure_private_dir(retired + "/notes"));
  std::string upper = Uuid::new_v4().to_string();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  ASSERT_TRUE(ensure_private_dir(paths_.runtime_sessions_dir() + "/" + upper));
  test::write_file(paths_.runtime_sessions_dir() + "/" + Uuid::new_v4().to_string(), "");

  const std::vector<std::string> want{runtime(0), runtime(1), state(1), archive(2)};
  auto found = find_leftovers(paths_, std::chrono::milliseconds(0));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->paths, want);
  // The launch's secrets that a killed start left go at once.
  EXPECT_EQ((*found)->launch_environments_removed, 1u);
  EXPECT_FALSE(fs::exists(runtime(0) + "/launch-environment.json"));

  {
    // Looked for only under registry.lock, which a start holds throughout.
    auto registry = FileLock::exclusive(paths_.registry_lock(), true);
    ASSERT_TRUE(registry);
    auto busy = find_leftovers(paths_, std::chrono::milliseconds(30));
    ASSERT_TRUE(busy) << busy.error().to_string();
    EXPECT_FALSE(*busy);
  }

  auto removal = remove_leftovers(paths_);
  ASSERT_TRUE(removal) << removal.error().to_string();
  EXPECT_EQ(removal->removed, want);
  EXPECT_TRUE(removal->failures.empty());
  for (const std::string& path : want) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : {state(3), runtime(4), state(5), archive(5), retired + "/notes"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // Once nothing owns them any more, they go too.
  start_lock.reset();
  worker_lock.reset();
  removal = remove_leftovers(paths_);
  ASSERT_TRUE(removal) << removal.error().to_string();
  EXPECT_EQ(removal->removed, (std::vector<std::string>{runtime(3), state(3), runtime(4)}));
}

}  // namespace
}  // namespace vorsa
