#include "lib/fs/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/json.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"
#include "support/session_records.hpp"

namespace vorsa {
namespace {

std::string slurp(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return "<" + fd.error().to_string() + ">";
  return read_to_end(fd->get()).value_or("<read failed>");
}

// Names in `dir` other than "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicWrite : public ::testing::Test {
 protected:
  test::Sandbox sb_;
  std::string dir_ = sb_.path("state/sessions/s1");
  std::string target_ = dir_ + "/session.json";
};

TEST_F(AtomicWrite, JsonIsSortedPrettyPrivateAndEndsWithOneNewline) {
  nlohmann::ordered_json v;
  v["schema_version"] = 1;
  v["id"] = "x";
  v["workspace"] = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  ASSERT_TRUE(atomic_write_json(target_, nlohmann::json(v)));
  EXPECT_EQ(slurp(target_),
            "{\n  \"id\": \"x\",\n  \"schema_version\": 1,\n  \"workspace\": {\n    \"a\": {\n      \"b\": null,\n"
            "      \"y\": true\n    },\n    \"z\": 1\n  }\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the parent was created private
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"session.json"});
}

TEST_F(AtomicWrite, FailedRenameNamesTheTempFileAndLeavesNoTrace) {
  // A non-empty directory in the target's place makes the rename fail.
  ASSERT_TRUE(atomic_write_bytes(target_ + "/keep", "k"));
  size_t next = next_temp_counter() + 1;
  auto r = atomic_write_json(target_, nlohmann::json{{"a", 1}});
  ASSERT_FALSE(r);
  const std::string temp = cat(dir_, "/.session.json.", ::getpid(), ".", next, ".tmp");
  EXPECT_EQ(r.error().outermost(), cat("rename ", temp, " to ", target_));
  EXPECT_NE(r.error().os_errno(), 0);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"session.json"});
  EXPECT_EQ(entries(target_), std::vector<std::string>{"keep"});

  // Raw bytes use the ".history." temporary name, and name it as well.
  next = next_temp_counter() + 1;
  auto b = atomic_write_bytes(target_, "bytes");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().outermost(), cat("rename ", dir_, "/.history.", ::getpid(), ".", next, ".tmp to ", target_));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"session.json"});
}

// A write that fails part-way (here for the file size limit; for space
// alike) says which file it was writing, in both writers, and changes
// nothing.
TEST_F(AtomicWrite, WriteFailingMidFileNamesTheTargetAndKeepsTheOldContent) {
  ASSERT_TRUE(atomic_write_bytes(target_, "old"));
  const std::string big(65536, 'n');
  const std::function<Status()> writers[] = {
      [&] { return atomic_write_bytes(target_, big); },
      [&] {
        return atomic_write_json(target_, nlohmann::json{{"big", big}});
      },
  };
  for (const auto& write : writers) {
    // In a child limited to 4 KiB per file, writing 64 KiB fails part-way.
    const std::string reported = sb_.path("reported");
    test::Child child = test::Child::fork([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto r = write();
      test::write_file(reported, r ? "written" : r.error().to_string());
      return 0;
    });
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(slurp(reported), cat("write ", target_, ": File too large (os error 27)"));
    EXPECT_EQ(slurp(target_), "old");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"session.json"});
  }
}

TEST_F(AtomicWrite, RefusesParentThroughSymbolicLinkAndPathWithoutParent) {
  ASSERT_EQ(::mkdir(sb_.path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(sb_.path("real").c_str(), sb_.path("link").c_str()), 0);
  auto r = atomic_write_json(sb_.path("link/session.json"), nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "open " + sb_.path("link") + " without following symbolic links");
  EXPECT_TRUE(entries(sb_.path("real")).empty());

  auto root = atomic_write_bytes("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().to_string(), "/ has no parent");
}

TEST_F(AtomicWrite, ConcurrentReadersSeeOldOrNewNeverPartial) {
  const std::string a(100000, 'a'), b(200000, 'b');
  ASSERT_TRUE(atomic_write_bytes(target_, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = slurp(target_);
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  // Writers in two threads: their temporary names never collide.
  std::thread w2([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(atomic_write_bytes(target_, i % 2 ? a : b));
  });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(atomic_write_bytes(target_, i % 2 ? b : a));
  w2.join();
  test::wait_until([&] { return reads > 0; });
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"session.json"});
}

// A temporary file stays while its writer may still run, and goes once
// that writer is provably gone: no process has its pid, or the process
// that has it now started after the file was made.
TEST_F(AtomicWrite, StaleTemporariesGoOnlyWhenTheirWriterIsProvablyGone) {
  test::Child later = test::Child::spawn({"sleep", "1000"});
  const auto self = static_cast<uint32_t>(::getpid());
  const auto newcomer = static_cast<uint32_t>(later.pid());
  const std::chrono::hours long_ago(1);
  struct Case {
    std::string path;
    bool removed;
  };
  const Case cases[] = {
      {test::place_temporary(dir_, "session.json", test::gone_pid()), true},
      {test::place_temporary(dir_, "history", 2147483647), true},              // no process can have it
      {test::place_temporary(dir_, "session.json", self), false},              // a writer of this process
      {test::place_temporary(dir_, "cursor.json", newcomer), false},           // made after its writer started
      {test::place_temporary(dir_, "cursor.json", newcomer, long_ago), true},  // made before: pid reused
      {test::place_temporary(dir_, "session.json", test::gone_pid(), long_ago), true},
  };
  const std::string others[] = {dir_ + "/session.json", dir_ + "/.session.json.x.1.tmp", dir_ + "/.tmp"};
  for (const auto& other : others) test::write_file(other, "{}");

  EXPECT_EQ(remove_stale_temporaries(dir_), 4u);
  for (const auto& c : cases) EXPECT_EQ(test::exists(c.path), !c.removed) << c.path;
  for (const auto& other : others) EXPECT_TRUE(test::exists(other)) << other;
}

}  // namespace
}  // namespace vorsa
