// The launch environment is read once, consumed, and falls back to the
// record's map only when the file does not exist.
#include "worker/launch_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/atomic_write.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void write_text(const std::string& path, std::string_view text) { ASSERT_TRUE(atomic_write_bytes(path, text)); }

PrivateEnvironment record_env() { return PrivateEnvironment(std::map<std::string, std::string>{{"FROM_RECORD", "1"}}); }

TEST(LaunchEnvironment, MissingFileUsesTheRecordsMap) {
  test::Sandbox sb;
  auto env = consume_launch_environment(sb.path("runtime/none.json"), record_env());
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->vars(), (std::map<std::string, std::string>{{"FROM_RECORD", "1"}}));
}

TEST(LaunchEnvironment, FileReplacesTheRecordsMapAndIsDeleted) {
  test::Sandbox sb;
  const std::string path = sb.path("runtime/launch-environment.json");
  write_text(path, "{\"API_KEY\": \"s3cret\", \"EMPTY\": \"\"}\n  ");
  auto env = consume_launch_environment(path, record_env());
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->vars(), (std::map<std::string, std::string>{{"API_KEY", "s3cret"}, {"EMPTY", ""}}));
  EXPECT_FALSE(exists(path));
}

TEST(LaunchEnvironment, RefusesAnythingButAnObjectOfStrings) {
  test::Sandbox sb;
  const std::string path = sb.path("runtime/launch-environment.json");
  for (std::string_view bad : {"{\"A\": 1}", "{\"A\": \"x\"} trailing", "[\"A\"]", "{\"A\":\"x\",\"A\":\"y\"}", ""}) {
    write_text(path, bad);
    auto env = consume_launch_environment(path, record_env());
    ASSERT_FALSE(env) << bad;
    EXPECT_EQ(env.error().outermost(), "parse private launch environment " + path) << bad;
    EXPECT_TRUE(env.error().has_context());
  }
}

TEST(LaunchEnvironment, UnreadablePathIsAReadFailure) {
  test::Sandbox sb;
  const std::string path = sb.path("runtime/launch-environment.json");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto env = consume_launch_environment(path, record_env());
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().outermost(), "read private launch environment " + path);
}

TEST(LaunchEnvironment, WipeZeroFillsValuesAndEmptiesTheMap) {
  std::string s = "secret-value-long-enough-to-be-on-the-heap";
  const char* data = s.data();
  size_t n = s.size();
  zero_fill(s);
  EXPECT_TRUE(s.empty());
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], '\0');  // still owned by s: capacity kept

  // A short value lives inside the string object; moving it out leaves its
  // bytes behind there unless the whole buffer is wiped.
  std::string short_value = "pw-123";
  std::string taken = std::move(short_value);
  zero_fill(short_value);
  for (size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(short_value.data()[i], '\0');

  PrivateEnvironment env(std::map<std::string, std::string>{{"K", "v"}});
  env.wipe();
  EXPECT_TRUE(env.vars().empty());
}

}  // namespace
}  // namespace vorsa
