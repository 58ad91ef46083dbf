// The launch environment is read once, consumed, and falls back to the
// record's map only when the file does not exist.
#include "worker/launch_environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/fs/atomic_write.hpp"
#include "support/sandbox.hpp"
#include "worker/heap_scan.hpp"

namespace vorsa {
namespace {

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
  EXPECT_FALSE(test::exists(path));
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

// Reading and parsing the file frees none of the secret bytes unwiped: not
// the short values the parser moves as its list of members grows, not a
// value with escapes that is decoded piece by piece.
TEST(LaunchEnvironment, ConsumingFreesNoSecretUnwiped) {
  test::Sandbox sb;
  const std::string path = sb.path("launch-environment.json");
  for (bool escaped : {false, true}) {
    char marker[13];
    test::random_marker(marker);
    const std::string_view needle(marker, 12);
    {
      // {"A":"<marker>","B":"1",...}: the secret first, short enough to
      // live inside its string; or one long value with escapes around it.
      std::string text;
      text.reserve(4096);
      if (escaped) {
        text.append("{\"A\":\"").append(20, 'x').append("\\n").append(needle).append("\\\"").append(48, 'x');
        text.append("\"}");
      } else {
        text.append("{\"A\":\"").append(needle).append("\"");
        for (char n = 'B'; n <= 'T'; ++n) text.append(",\"").append(1, n).append("\":\"1\"");
        text.append("}");
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      zero_fill(text);
      auto env = consume_launch_environment(path, record_env());
      ASSERT_TRUE(env) << env.error().to_string();
      ASSERT_TRUE(env->vars().count("A"));
      EXPECT_NE(env->vars().at("A").find(needle), std::string::npos);
    }  // env wiped as it goes
    EXPECT_FALSE(test::heap_holds(needle)) << (escaped ? "escaped value" : "short values");
  }
}

}  // namespace
}  // namespace vorsa
