// A launch resolved from the configuration without creating a session: what
// `launch-spec` prints and `launch-exec` runs in its own place.
//
// JSON form (keys sorted, pretty, final newline):
//   {"argv": [..], "cwd": "..", "engine": "..", "env_set": {..},
//    "env_unset": [..], "profile": ".." or null}
// Text form:
//   engine: <engine>
//   profile: <profile>                 (only when there is one)
//   cwd: <cwd>                         (invalid UTF-8 replaced)
//   argv: <words, shell-quoted, joined by " ">
//   env set:   NAME=value              (one per variable, name order)
//   env unset: <n> vars (<names joined by " ">)
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/config/config.hpp"
#include "lib/sys/spawn.hpp"

namespace vorsa {

struct LaunchPreview {
  std::string engine;
  std::optional<std::string> profile;
  std::string cwd;
  std::vector<std::string> argv;  // with the skip-permission words unless refused
  EnvMap env_set;
  std::vector<std::string> env_unset;
};

struct LaunchChoice {
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  std::optional<std::string> cwd;
  bool no_skip_permissions = false;
};

// Loads the configuration and resolves a launch in the current directory.
Result<LaunchPreview> build_launch_preview(const Paths& paths, const LaunchChoice& choice);

std::string launch_preview_text(const LaunchPreview& preview);
// Fails for a working directory that is not valid UTF-8, which JSON cannot carry.
Result<nlohmann::json> launch_preview_json(const LaunchPreview& preview);

// What runs the launch: its first word, looked up on the launch's own PATH
// as its shell would, with the rest as arguments, this process's
// environment edited by env_set and env_unset, in its cwd. Fails for an
// empty argv ("resolved launch has an empty argv").
Result<SpawnPlan> launch_plan(const LaunchPreview& preview);

}  // namespace vorsa
