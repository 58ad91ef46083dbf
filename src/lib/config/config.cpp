/*
 * Builds the configuration in layers and turns one launch request into a command line,
 * environment, directory and limits. Loading starts from built-in engines and shortcuts, adds
 * profiles found in the home directory, lays the parsed file over them by name and validates only
 * the merged result, so a reference may point into another layer. Resolving picks the profile
 * first, because it may choose the engine, and then lets the request override the profile and the
 * profile the engine. The credential list is shared: it feeds the removal list of a launch, the
 * refusal of requested variables and the report of settings without effect.
 */
#include "lib/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "lib/base/ascii.hpp"
#include "lib/base/display.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/history/history_format.hpp"
#include "lib/session/log_engines.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

// Names are compared whole and case-sensitively, with no prefix rule, so a further variable of a
// listed provider needs its own row. The order here is the order in which resolved_env_unset puts
// them out.
const std::vector<std::string_view> kProviderCredentialVariables = {
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_PROFILE",
    "AWS_REGION",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AWS_ROLE_ARN",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_ORG_ID",
    "OPENAI_PROJECT_ID",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "GROQ_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_API_KEY",
    "VERTEX_LOCATION",
    "VERTEX_AI_PROJECT",
    "DEEPSEEK_API_KEY",
    "XAI_API_KEY",
    "FIREWORKS_API_KEY",
    "CEREBRAS_API_KEY",
    "OPENROUTER_API_KEY",
    "TOGETHER_API_KEY",
    "TOGETHER_AI_API_KEY",
    "AZURE_API_KEY",
    "AZURE_RESOURCE_NAME",
    "AZURE_COGNITIVE_SERVICES_RESOURCE_NAME",
    "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_ENDPOINT",
    "CLOUDFLARE_API_TOKEN",
    "CLOUDFLARE_ACCOUNT_ID",
    "CLOUDFLARE_GATEWAY_ID",
    "CLOUDFLARE_API_KEY",
    "HUGGING_FACE_API_KEY",
    "HF_TOKEN",
    "HF_API_TOKEN",
    "MOONSHOT_API_KEY",
    "MOONSHOTAI_API_KEY",
    "MINIMAX_API_KEY",
    "NEBIUS_API_KEY",
    "DEEPINFRA_API_KEY",
    "BASETEN_API_KEY",
    "VENICE_API_KEY",
    "SCALEWAY_API_KEY",
    "OVH_API_KEY",
    "CORTECS_API_KEY",
    "IONET_API_KEY",
    "VERCEL_API_KEY",
    "ZENMUX_API_KEY",
    "ZAI_API_KEY",
    "HELICONE_API_KEY",
    "OPENCODE_API_KEY",
    "OPENCODE_ZEN_API_KEY",
    "GITLAB_TOKEN",
    "GITLAB_INSTANCE_URL",
    "GITLAB_AI_GATEWAY_URL",
    "GITLAB_OAUTH_CLIENT_ID",
    "AICORE_SERVICE_KEY",
    "AICORE_DEPLOYMENT_ID",
    "AICORE_RESOURCE_GROUP",
    "OPENAI_COMPATIBLE_API_KEY",
    "LMSTUDIO_API_KEY",
    "OLLAMA_API_KEY",
    "302AI_API_KEY",
    "FIRMWARE_API_KEY",
    "2AI_API_KEY",
    "GEMINI_API_KEY",
};

// The set remembers what was taken and the vector keeps first-seen order, so calls that build one
// list must pass the same pair. "FOO" followed by " FOO " leaves a single FOO.
void ordered_unique_env_names(std::set<std::string>& seen, std::vector<std::string>& out, std::string_view candidate) {
  std::string_view name = trim_unicode_space(candidate);
  if (name.empty()) return;
  if (seen.emplace(name).second) out.emplace_back(name);
}

// The comparison is exact: an engine configured as "bash" or "Shell" counts as an agent engine and
// loses the credential variables, whatever its command runs.
bool is_agent_engine(std::string_view engine_name) { return engine_name != "shell"; }

bool is_provider_credential_variable(std::string_view name) {
  return std::find(kProviderCredentialVariables.begin(), kProviderCredentialVariables.end(), name) !=
         kProviderCredentialVariables.end();
}

// One set spans both loops, so an env_unset entry that repeats a listed credential adds nothing.
// For "claude" with env_unset HF_TOKEN and FOO, only FOO follows the fixed list.
std::vector<std::string> EngineConfig::resolved_env_unset(std::string_view name) const {
  std::set<std::string> seen;
  std::vector<std::string> out;
  if (is_agent_engine(name)) {
    for (std::string_view v : kProviderCredentialVariables) ordered_unique_env_names(seen, out, v);
  }
  for (const auto& v : env_unset) ordered_unique_env_names(seen, out, v);
  return out;
}

namespace {

// A profile is a copy of an engine's home beside the default one; its
// variable and default home are the engine's (log_engines.hpp).
struct DiscoveryKind {
  // Must be a name that log_engine knows, since discover_profiles dereferences the lookup's
  // result. It also becomes the engine of the profiles found.
  const char* engine;
  // One of these present as a regular file is enough to accept the directory.
  std::vector<const char*> markers;
  // Searched for as substrings of the lower-cased directory name, so they must be written in lower
  // case.
  std::vector<const char*> patterns;
};

// The shorter pattern catches names with another first letter: ".zlaude" contains "laude" but not
// "claude". Rows run in order and a later match overwrites an earlier one, so a directory
// ".claude-codex" holding both settings.json and auth.json becomes a codex profile.
const DiscoveryKind kDiscoveryKinds[] = {
    {"claude", {".claude.json", "settings.json"}, {"claude", "laude"}},
    {"codex", {"config.toml", "auth.json"}, {"codex", "odex"}},
};

std::map<std::string, EngineConfig> builtin_engines() {
  const char* shell = std::getenv("SHELL");
  // The value becomes part of the configuration's text, so a SHELL that is unset or not UTF-8
  // gives way to /bin/sh.
  std::string shell_program = shell && is_valid_utf8(shell) ? shell : "/bin/sh";
  std::map<std::string, EngineConfig> engines;
  engines["shell"].command = {shell_program, "-l"};
  engines["codex"].command = {"codex", "-c", "check_for_update_on_startup=false"};
  // Kept out of command because resolve hands it on in a field of its own. Engines without such a
  // line here, such as gemini, have an empty list.
  engines["codex"].skip_permissions_argv = {"--dangerously-bypass-approvals-and-sandbox"};
  engines["claude"].command = {"claude"};
  engines["claude"].skip_permissions_argv = {"--dangerously-skip-permissions"};
  engines["gemini"].command = {"gemini"};
  engines["grok"].command = {"grok"};
  engines["grok"].skip_permissions_argv = {"--always-approve"};
  engines["opencode"].command = {"opencode"};
  return engines;
}

struct BuiltinShortcut {
  const char* name;
  const char* engine;
  const char* profile;  // nullptr: none
};

// Entered before the file is merged, so a shortcut of the same name in the file replaces one of
// these.
const BuiltinShortcut kShortcuts[] = {{"cl", "claude", nullptr}, {"co", "codex", nullptr}, {"g", "grok", nullptr}};
// Added only when the profile exists and the name is still free.
const BuiltinShortcut kProfileShortcuts[] = {
    {"clz", "claude", "zlaude"}, {"coz", "codex", "zodex"}, {"cog", "codex", "godex"}};

// Far more than any configuration needs.
constexpr uint64_t kMaxConfigBytes = 16u << 20;

// A file that exists but cannot be read is an error; one that cannot even
// be looked at counts as absent.
Result<std::optional<std::string>> read_config_text(const std::string& path) {
  // An empty optional means there is no file and load_file skips parsing; an existing empty file
  // yields an empty string, which is parsed.
  if (!path_exists(path)) return std::optional<std::string>();
  // Non-blocking open: a FIFO in the file's place reads as empty instead of
  // hanging every command that loads the configuration.
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_NONBLOCK));
  // A device in its place (a link to /dev/zero) or a huge file would be read
  // without end by every command: refused by its status before a byte is read.
  // A FIFO that a writer keeps feeding stops at the same bound.
  struct stat st {};
  // The status is taken from the open descriptor, not the path, so the file checked is the file
  // read even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return Error::os(errno);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
    return Error("not a regular file", ErrorKind::invalid_input);
  // Only a regular file's st_size tells how much there is to read; other kinds rely on the bound
  // given to read_to_end. The limit is 16777216 bytes, and a file of exactly that size passes this
  // test.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigBytes)
    return Error(cat("file is larger than ", kMaxConfigBytes, " bytes (", st.st_size, " bytes)"),
                 ErrorKind::invalid_input);
  std::string text = TRY(read_to_end(fd.get(), kMaxConfigBytes));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_input);
  return std::optional<std::string>(std::move(text));
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::invalid_input); }

// Names and values end up in the workload's environment block, where an
// empty name, a name with "=" or a NUL anywhere would corrupt it.
Status validate_env(const EnvMap& env, std::string_view owner) {
  for (const auto& [name, value] : env) {
    if (name.empty()) return invalid(cat(owner, " env name must not be empty"));
    // The block stores "NAME=value" strings split at the first "=": a name "A=B" with value "C"
    // would be read back as A set to "B=C".
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return invalid(cat(owner, " env name ", quoted(name), " must not contain '=' or NUL"));
    // Entries are C strings, so a value would end for the workload at its first NUL.
    if (value.find('\0') != std::string::npos)
      return invalid(cat(owner, " env ", quoted(name), " value must not contain NUL"));
  }
  return ok();
}

// The maximum itself is allowed. This runs on a profile's value in validate and again in resolve,
// where the value may come from a request that validate never saw.
Status validate_history_bytes(uint64_t value) {
  if (value > kMaxHistoryBytes) return history_bytes_too_large(value);
  return ok();
}

// A variable asked for explicitly that the launch would remove again is
// refused, saying which rule removes it.
Status check_requested_env(const EnvMap& requested, const std::vector<std::string>& env_unset,
                           std::string_view engine) {
  // Receives only the request's own variables. An engine's or profile's env that names a removed
  // variable does not stop a launch; removed_credential_settings reports the credentials among
  // those.
  for (const auto& [name, value] : requested) {
    if (std::find(env_unset.begin(), env_unset.end(), name) == env_unset.end()) continue;
    const std::string refused = cat("environment override ", name, " is refused: ");
    // Tested before the env_unset message because env_unset here is the combined list. AWS_PROFILE
    // requested for claude gets this reason; requested for a shell engine that unsets it, it gets
    // the one below.
    if (is_agent_engine(engine) && is_provider_credential_variable(name)) {
      return invalid(cat(refused, "engine ", engine,
                         " is an agent engine, and provider credential variables are removed from every agent "
                         "engine's environment (only the shell engine keeps them)"));
    }
    return invalid(cat(refused, "engine ", engine, "'s env_unset removes it from the environment"));
  }
  return ok();
}

// The engine a launch runs: the one asked for, else the profile's, else
// the configuration's default, else the shell.
std::string chosen_engine(const std::optional<std::string>& requested, const ProfileConfig* profile,
                          const std::optional<std::string>& default_engine) {
  // Being set is what counts, not the content: a requested empty name is returned as it is and
  // does not fall through to the profile.
  if (requested) return *requested;
  if (profile && profile->engine) return *profile->engine;
  if (default_engine) return *default_engine;
  // Reached only for a Config built without load_file, which always leaves a default engine set.
  return "shell";
}

void add_credential_settings(std::vector<std::string>& out, std::string_view owner, const EnvMap& env) {
  for (const auto& [name, value] : env) {
    if (is_provider_credential_variable(name)) out.push_back(cat(owner, " env sets ", name));
  }
}

}  // namespace

std::map<std::string, ProfileConfig> discover_profiles(const std::optional<std::string>& home) {
  std::map<std::string, ProfileConfig> found;
  if (!home) return found;
  // A home that cannot be listed whole discovers nothing.
  auto listed = list_dir(*home);
  std::vector<std::string> names = listed ? std::move(*listed) : std::vector<std::string>{};
  std::erase_if(names, [](const std::string& name) { return !is_valid_utf8(name); });
  // Makes the outcome independent of the listing's order when two names yield one profile:
  // "..zodex" sorts before ".zodex", so the latter is stored last and wins.
  std::sort(names.begin(), names.end());
  for (const DiscoveryKind& kind : kDiscoveryKinds) {
    const LogEngine& engine = *log_engine(kind.engine);
    for (const std::string& name : names) {
      // The engine's default home is what it uses without any profile, so it is not offered as
      // one.
      if (name.empty() || name[0] != '.' || name == engine.home_default) continue;
      // Lower case serves the matching only; the profile keeps its spelling. ".Zodex" becomes
      // "Zodex", which the "coz" shortcut, looking for "zodex", does not find.
      const std::string lower = ascii_lower(name);
      bool matches = std::any_of(kind.patterns.begin(), kind.patterns.end(),
                                 [&](const char* p) { return lower.find(p) != std::string::npos; });
      if (!matches) continue;
      std::string dir = path_join(*home, name);
      if (!is_dir(dir)) continue;
      bool marked = std::any_of(kind.markers.begin(), kind.markers.end(),
                                [&](const char* m) { return is_regular_file(path_join(dir, m)); });
      if (!marked) continue;
      // Drops every leading dot, not just the first. For a name of dots alone the start is
      // name.size(), which gives an empty string, passed over below.
      std::string profile_name =
          name.substr(name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
      if (profile_name.empty()) continue;
      ProfileConfig p;
      p.engine = kind.engine;
      // This variable is what makes a launch under the profile use the copied home instead of the
      // default one.
      p.env[std::string(engine.home_variable)] = lossy_utf8(dir);
      found[profile_name] = std::move(p);
    }
  }
  return found;
}

Result<Config> Config::load(const Paths& paths) { return load_file(paths.config_file); }

Result<Config> Config::load_file(const std::string& config_file) {
  Config c;
  c.engines = builtin_engines();
  c.default_engine = "shell";
  c.profiles = discover_profiles(home_dir());
  for (const auto& s : kShortcuts) c.shortcuts[s.name] = ShortcutConfig{s.engine, std::nullopt};

  std::optional<std::string> text = TRY(read_config_text(config_file));
  if (text) {
    // Parsed into a separate Config, so it holds the file's own settings and the merge below
    // decides what they replace.
    Config file = TRY(Config::parse(*text).context(cat("parse ", config_file)));
    if (file.version != 1) return invalid(cat("unsupported config version ", file.version));
    // Only a value the file sets replaces the earlier one; otherwise "shell" stays the default.
    if (file.default_engine) c.default_engine = std::move(file.default_engine);
    if (file.default_profile) c.default_profile = std::move(file.default_profile);
    // Assignment replaces the whole entry and does not mix fields: a file that redefines claude
    // with just a command also loses the built-in skip_permissions_argv.
    for (auto& [name, e] : file.engines) c.engines[name] = std::move(e);
    // Likewise, a file profile named like a discovered one drops the env entry that pointed at its
    // directory, unless the file sets it again.
    for (auto& [name, p] : file.profiles) c.profiles[name] = std::move(p);
    for (auto& [name, s] : file.shortcuts) c.shortcuts[name] = std::move(s);
  }
  // Has to follow the merge: a profile defined only in the file can then enable its shortcut, and
  // a shortcut from the file keeps its name.
  for (const auto& s : kProfileShortcuts) {
    if (c.profiles.count(s.profile) && !c.shortcuts.count(s.name))
      c.shortcuts[s.name] = ShortcutConfig{s.engine, std::string(s.profile)};
  }
  TRY(c.validate());
  return c;
}

Status Config::validate() const {
  if (default_engine && !engines.count(*default_engine))
    return invalid(cat("default_engine ", quoted(*default_engine), " does not reference a configured engine"));
  if (default_profile && !profiles.count(*default_profile))
    return invalid(cat("default_profile ", quoted(*default_profile), " does not reference a configured profile"));
  for (const auto& [name, e] : engines) {
    if (name.empty()) return invalid("engine name must not be empty");
    // Must precede the next check, which reads command[0].
    if (e.command.empty()) return invalid(cat("engine ", quoted(name), " command must not be empty"));
    if (e.command[0].empty()) return invalid(cat("engine ", quoted(name), " command executable must not be empty"));
    TRY(validate_env(e.env, cat("engine ", quoted(name))));
  }
  for (const auto& [name, p] : profiles) {
    if (name.empty()) return invalid("profile name must not be empty");
    const std::string label = cat("profile ", quoted(name));
    // A profile may leave its engine out; chosen_engine then falls back to the default.
    if (p.engine && !engines.count(*p.engine))
      return invalid(cat(label, " engine ", quoted(*p.engine), " does not reference a configured engine"));
    if (p.executable && p.executable->empty()) return invalid(cat(label, " executable must not be empty"));
    if (p.command) {
      if (p.command->empty()) return invalid(cat(label, " command must not be empty"));
      if ((*p.command)[0].empty()) return invalid(cat(label, " command executable must not be empty"));
      // launch_argv returns a profile's command whole, so an executable or args beside it would be
      // ignored without notice.
      if (p.executable) return invalid(cat(label, " cannot set both command and executable"));
      if (!p.args.empty()) return invalid(cat(label, " cannot set both command and args"));
    }
    if (p.history_bytes) TRY(validate_history_bytes(*p.history_bytes).context(cat(label, " history_bytes")));
    TRY(validate_limits(p.limits, cat(label, " limits")));
    TRY(validate_env(p.env, label));
  }
  for (const auto& [name, s] : shortcuts) {
    if (name.empty()) return invalid("shortcut name must not be empty");
    const std::string label = cat("shortcut ", quoted(name));
    if (!engines.count(s.engine))
      return invalid(cat(label, " engine ", quoted(s.engine), " does not reference a configured engine"));
    if (s.profile) {
      auto p = profiles.find(*s.profile);
      if (p == profiles.end())
        return invalid(cat(label, " profile ", quoted(*s.profile), " does not reference a configured profile"));
      // A profile that names no engine fits any shortcut. One that names codex under a shortcut
      // for claude is refused.
      if (p->second.engine && *p->second.engine != s.engine)
        return invalid(cat(label, " selects engine ", quoted(s.engine), ", but profile ", quoted(*s.profile),
                           " selects engine ", quoted(*p->second.engine)));
    }
  }
  return ok();
}

std::vector<std::string> Config::removed_credential_settings() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : engines) {
    if (is_agent_engine(name)) add_credential_settings(out, cat("engine ", quoted(name)), e.env);
  }
  for (const auto& [name, p] : profiles) {
    // No request is known here, so the engine is the profile's or the default. A profile without
    // an engine goes unreported while the default is "shell", though a launch may still ask for an
    // agent engine.
    if (is_agent_engine(chosen_engine(std::nullopt, &p, default_engine))) {
      add_credential_settings(out, cat("profile ", quoted(name)), p.env);
    }
  }
  return out;
}

namespace {

// The command: the request's, else the profile's, else the engine's with
// the profile's executable and arguments.
std::vector<std::string> launch_argv(const LaunchRequest& req, const ProfileConfig* profile,
                                     const EngineConfig& engine) {
  // An explicit command stands alone: neither the engine's arguments nor the profile's are added
  // to it.
  if (!req.command.empty()) return req.command;
  if (profile && profile->command) return *profile->command;
  std::vector<std::string> argv = engine.command;
  if (profile && profile->executable) {
    if (argv.empty()) {
      argv.push_back(*profile->executable);
    } else {
      // Replaces the program and keeps the engine's arguments. Codex with executable "/opt/codex"
      // and args "--x" gives /opt/codex -c check_for_update_on_startup=false --x.
      argv[0] = *profile->executable;
    }
  }
  if (profile) argv.insert(argv.end(), profile->args.begin(), profile->args.end());
  return argv;
}

}  // namespace

Result<ResolvedLaunch> Config::resolve(const LaunchRequest& req) const {
  ResolvedLaunch out;
  // Profile first: it may choose the engine.
  const ProfileConfig* profile = nullptr;
  if (req.profile) {
    out.profile = req.profile;
  } else if (default_profile) {
    out.profile = default_profile;
  }
  if (out.profile) {
    auto it = profiles.find(*out.profile);
    if (it == profiles.end()) return invalid(cat("unknown profile ", *out.profile));
    // Points into this Config's map and stays null when neither the request nor the default names
    // a profile, hence the tests of it below.
    profile = &it->second;
  }

  out.engine = chosen_engine(req.engine, profile, default_engine);
  auto eit = engines.find(out.engine);
  if (eit == engines.end()) return invalid(cat("unknown engine ", out.engine));
  const EngineConfig& engine = eit->second;

  out.argv = launch_argv(req, profile, engine);
  // Keeps the promise that argv is never empty even for a Config that did not go through validate.
  if (out.argv.empty()) return invalid(cat("engine ", out.engine, " has no command"));

  // Request over profile over engine.
  out.env = engine.env;
  if (profile) {
    for (const auto& [k, v] : profile->env) out.env[k] = v;
  }
  // Later layers overwrite name by name: X set to 1, 2 and 3 by engine, profile and request ends
  // as 3, while a name set in one layer only is kept.
  for (const auto& [k, v] : req.env) out.env[k] = v;

  if (profile) out.limits = profile->limits;
  // Limits are overridden one by one, so a request that sets only memory_bytes keeps the profile's
  // pids.
  if (req.limits.memory_bytes) out.limits.memory_bytes = req.limits.memory_bytes;
  if (req.limits.pids) out.limits.pids = req.limits.pids;
  if (req.limits.cpu_quota_us) out.limits.cpu_quota_us = req.limits.cpu_quota_us;
  if (req.limits.cpu_period_us) out.limits.cpu_period_us = req.limits.cpu_period_us;
  // Checked again because the mixture is new: a request's cpu_quota_us may now stand beside a
  // profile's cpu_period_us, a pair validate never saw.
  TRY(validate_limits(out.limits, "resolved launch limits"));

  if (req.cwd) {
    out.cwd = *req.cwd;
  } else if (profile && profile->cwd) {
    out.cwd = *profile->cwd;
  } else {
    out.cwd = req.workspace;
  }

  // Uses the resolved name, not the requested one. The names are not erased from out.env, so one
  // may appear in both, and the launch has to apply the removal after the settings.
  out.env_unset = engine.resolved_env_unset(out.engine);
  TRY(check_requested_env(req.env, out.env_unset, out.engine));

  if (req.history_bytes) {
    out.history_bytes = *req.history_bytes;
  } else if (profile && profile->history_bytes) {
    out.history_bytes = *profile->history_bytes;
  }
  // When neither side gives a size, the member's initial value of 4194304 is what gets checked.
  TRY(validate_history_bytes(out.history_bytes));

  out.skip_permissions_argv = engine.skip_permissions_argv;
  return out;
}

}  // namespace vorsa
