/*
 * Checks the preview of a launch, as text and as JSON, without starting anything. Each test writes
 * a config file if it needs one, fills in a LaunchChoice and builds the preview from the sandbox's
 * paths. The fixture moves the process into a workspace directory, because a launch without a
 * chosen directory uses the current one, and moves it back at the end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/config/launch_preview.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/fd.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

class LaunchPreviewTest : public testing::Test {
 protected:
  LaunchPreviewTest() {
    paths_.runtime_dir = sandbox_.runtime_dir();
    paths_.state_dir = sandbox_.state_dir();
    paths_.config_file = sandbox_.config_file();
    ::mkdir(sandbox_.path("config").c_str(), 0700);
    workspace_ = sandbox_.path("ws");
    ::mkdir(workspace_.c_str(), 0700);
    char buf[4096];
    old_cwd_ = ::getcwd(buf, sizeof buf);
    EXPECT_EQ(::chdir(workspace_.c_str()), 0);
    sandbox_.set_env("SHELL", "/bin/sh");
    // Gives the environment a recognizable value under a name the preview lists for removal, so a
    // test can search the output for a leak of the value.
    sandbox_.set_env("OPENAI_API_KEY", "sk-from-the-environment");
  }
  ~LaunchPreviewTest() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0); }

  void config(std::string_view toml) {
    UniqueFd fd = open_file(paths_.config_file, O_WRONLY | O_CREAT | O_TRUNC, 0600).value();
    ASSERT_TRUE(write_all(fd.get(), toml));
  }
  LaunchPreview preview(LaunchChoice choice = {}) {
    // On failure the error is recorded and an empty preview returned, so the test goes on to its
    // own comparisons. The streamed message is evaluated only when the expectation fails, when
    // there is an error to read.
    Result<LaunchPreview> p = build_launch_preview(paths_, choice);
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? *p : LaunchPreview{};
  }

  test::Sandbox sandbox_;
  Paths paths_;
  std::string workspace_;
  std::string old_cwd_;
};

TEST_F(LaunchPreviewTest, DefaultShellInTheCurrentDirectory) {
  LaunchPreview p = preview();
  EXPECT_EQ(launch_preview_text(p), "engine: shell\ncwd: " + workspace_ + "\nargv: /bin/sh -l\nenv unset: 0 vars ()\n");
  EXPECT_EQ(json::to_pretty(launch_preview_json(p).value()),
            "{\n  \"argv\": [\n    \"/bin/sh\",\n    \"-l\"\n  ],\n  \"cwd\": \"" + workspace_ +
                "\",\n  \"engine\": \"shell\",\n  \"env_set\": {},\n  \"env_unset\": [],\n  \"profile\": null\n}\n");
}

TEST_F(LaunchPreviewTest, SkipPermissionWordsOnAndOff) {
  LaunchChoice choice;
  choice.engine = "claude";
  EXPECT_EQ(preview(choice).argv, (std::vector<std::string>{"claude", "--dangerously-skip-permissions"}));
  choice.no_skip_permissions = true;
  EXPECT_EQ(preview(choice).argv, std::vector<std::string>{"claude"});
}

TEST_F(LaunchPreviewTest, ProfileWithEnvironmentAndQuotedWords) {
  ASSERT_EQ(::symlink(workspace_.c_str(), sandbox_.path("link").c_str()), 0);
  config(R"(
[profiles.p]
engine = "codex"
args = ["it's", "plain"]
env = { B = "two words", A = "1" }
cwd = ")" +
         sandbox_.path("link") + R"("
)");
  LaunchChoice choice;
  choice.profile = "p";
  LaunchPreview p = preview(choice);
  EXPECT_EQ(p.cwd, workspace_);  // made canonical
  const std::string text = launch_preview_text(p);
  // The three fixed parts take 14 + 11 + 5 = 30 characters, and 9 more from the workspace path
  // make 39.
  EXPECT_EQ(text.substr(0, 39), "engine: codex\nprofile: p\ncwd: " + workspace_.substr(0, 9));
  // Argv words are quoted for a shell where needed: it's closes the quotes, adds an escaped one
  // and reopens them. The skip words come after the profile's args. Variables are sorted by name,
  // though B is written first, and their values are not quoted.
  EXPECT_NE(text.find("\nargv: codex -c 'check_for_update_on_startup=false' 'it'\\''s' plain "
                      "--dangerously-bypass-approvals-and-sandbox\n"
                      "env set:   A=1\nenv set:   B=two words\nenv unset: 71 vars (AWS_ACCESS_KEY_ID "),
            std::string::npos)
      << text;
  nlohmann::json j = launch_preview_json(p).value();
  // JSON carries the words unquoted; index 3 follows codex, -c and the update setting.
  EXPECT_EQ(j["argv"][3], "it's");
  EXPECT_EQ(j["profile"], "p");
  EXPECT_EQ(j["env_set"], nlohmann::json::parse(R"({"A": "1", "B": "two words"})"));
  EXPECT_EQ(j["env_unset"].size(), 71u);
  // Names to remove are listed; the values the caller's environment holds never are.
  EXPECT_EQ(json::to_pretty(j).find("sk-from-the-environment"), std::string::npos);
  EXPECT_EQ(text.find("sk-from-the-environment"), std::string::npos);
}

TEST_F(LaunchPreviewTest, WorkingDirectoryThatCannotBeMadeCanonicalStaysAsResolved) {
  config("profiles.p.cwd = \"/nonexistent/deeper/dir\"\n");
  LaunchChoice choice;
  choice.profile = "p";
  EXPECT_EQ(preview(choice).cwd, "/nonexistent/deeper/dir");
  choice.cwd = "sub";  // not there yet: named through its parent
  EXPECT_EQ(preview(choice).cwd, workspace_ + "/sub");
}

TEST_F(LaunchPreviewTest, Failures) {
  LaunchChoice choice;
  choice.engine = "nope";
  EXPECT_EQ(build_launch_preview(paths_, choice).error().to_string(), "unknown engine nope");
  config("default_engine = 3\n");
  EXPECT_EQ(build_launch_preview(paths_, {}).error().chain().front(), "parse " + paths_.config_file);

  LaunchPreview p;
  // The byte 0xff is not valid UTF-8. JSON output fails on it, while the text shows U+FFFD (ef bf
  // bd) in its place: 9 + 5 + 5 + 3 + 1 = 23 bytes.
  p.cwd = "/bad/\xff";
  EXPECT_FALSE(launch_preview_json(p));
  EXPECT_EQ(launch_preview_text(p).substr(0, 23), "engine: \ncwd: /bad/\xef\xbf\xbd\n");
}

}  // namespace
}  // namespace vorsa
