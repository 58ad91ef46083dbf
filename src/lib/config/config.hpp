// The configuration: engines, profiles and shortcuts, and the resolution of
// one launch from them.
//
// `config.toml` (all keys optional unless marked; any other key is refused):
//
//   version = 1                         # u32; loading accepts only 1
//   default_engine = "claude"           # must name an engine
//   default_profile = "zlaude"          # must name a profile
//   [engines.<name>]                    # replaces a built-in of that name whole
//   command = ["prog", "arg"]           # required, non-empty
//   env = { NAME = "value" }            # set in the workload's environment
//   env_unset = ["NAME"]                # removed from it
//   skip_permissions_argv = ["--yolo"]  # appended unless skipping is refused
//   [profiles.<name>]
//   engine, executable, command, args, env, cwd, history_bytes (<= 16 MiB),
//   limits = { memory_bytes, pids, cpu_quota_us, cpu_period_us }
//   [shortcuts.<name>]
//   engine = "claude"                   # required
//   profile = "zlaude"
//
// Every record but the root may also be written as an array of its fields in
// the order above (`shortcuts.clz = ["claude", "zlaude"]`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/session/limits.hpp"

namespace vorsa {

struct Paths;

using EnvMap = std::map<std::string, std::string>;

// The maximum is the history store's (kMaxHistoryBytes, lib/history/history_format.hpp).
inline constexpr uint64_t kDefaultHistoryBytes = 4194304;

struct EngineConfig {
  std::vector<std::string> command;
  EnvMap env;
  std::vector<std::string> env_unset;
  std::vector<std::string> skip_permissions_argv;

  // The names to remove from the workload's environment, without repeats:
  // for an engine named "shell" only its own env_unset, for any other name
  // (an agent engine) the provider credential variables first. The name
  // decides, not the command.
  std::vector<std::string> resolved_env_unset(std::string_view name) const;

  bool operator==(const EngineConfig&) const = default;
};

struct ProfileConfig {
  std::optional<std::string> engine;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> command;
  std::vector<std::string> args;
  EnvMap env;
  std::optional<std::string> cwd;
  std::optional<uint64_t> history_bytes;
  Limits limits;

  bool operator==(const ProfileConfig&) const = default;
};

struct ShortcutConfig {
  std::string engine;
  std::optional<std::string> profile;

  bool operator==(const ShortcutConfig&) const = default;
};

// What a caller asks of a launch; every member may be left empty.
struct LaunchRequest {
  std::vector<std::string> command;  // explicit command line; empty for none
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  std::string workspace;  // canonical
  std::optional<std::string> cwd;
  EnvMap env;
  Limits limits;
  std::optional<uint64_t> history_bytes;
};

struct ResolvedLaunch {
  std::string engine;
  std::optional<std::string> profile;
  std::vector<std::string> argv;                   // never empty
  std::vector<std::string> skip_permissions_argv;  // not part of argv
  EnvMap env;
  std::vector<std::string> env_unset;
  std::string cwd;
  Limits limits;
  uint64_t history_bytes = kDefaultHistoryBytes;
};

struct Config {
  uint32_t version = 1;
  std::optional<std::string> default_engine;
  std::optional<std::string> default_profile;
  std::map<std::string, EngineConfig> engines;
  std::map<std::string, ProfileConfig> profiles;
  std::map<std::string, ShortcutConfig> shortcuts;

  // Built-in engines and shortcuts, the profiles discovered in HOME, then
  // the file at `config_file` (absent is fine) merged over them, validated.
  // Nothing is cached: every call rereads SHELL, HOME and the file.
  static Result<Config> load(const Paths& paths);
  static Result<Config> load_file(const std::string& config_file);

  // Reads the text of a config.toml strictly: the first problem in file
  // order is the error, reported with its line, column and the line itself.
  static Result<Config> parse(std::string_view toml_text);

  // Pure: reads no file and no environment variable. A requested variable
  // that the launch would remove again (a provider credential variable for
  // an agent engine, or a name of the engine's env_unset) is refused with
  // the reason, never dropped in silence.
  Result<ResolvedLaunch> resolve(const LaunchRequest& request) const;

  // The settings of engine and profile `env` tables that name a provider
  // credential variable for an agent engine, which every launch removes
  // again: "engine \"x\" env sets NAME" and "profile \"p\" env sets NAME",
  // engines first, each in name order. A profile is judged by the engine
  // it names, else the default engine.
  std::vector<std::string> removed_credential_settings() const;

  // The checks of a loaded configuration, in map order.
  Status validate() const;

  bool operator==(const Config&) const = default;
};

// The fixed list of provider credential variables removed from every
// non-shell engine's workload.
extern const std::vector<std::string_view> kProviderCredentialVariables;

// Every engine but the one named "shell" runs an agent, whose workload
// never gets the provider credential variables.
bool is_agent_engine(std::string_view engine_name);
bool is_provider_credential_variable(std::string_view name);

// Trims Unicode white space from `candidate` and appends it to `out` unless
// it is then empty or already in `seen`.
void ordered_unique_env_names(std::set<std::string>& seen, std::vector<std::string>& out, std::string_view candidate);

// The profiles that HOME's dot-directories provide (claude and codex
// configuration directories), by name. Never fails: what cannot be read is
// passed over.
std::map<std::string, ProfileConfig> discover_profiles(const std::optional<std::string>& home);

}  // namespace vorsa
