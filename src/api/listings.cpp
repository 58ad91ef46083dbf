#include "api/listings.hpp"

#include "lib/config/config.hpp"
#include "lib/config/executable.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/paths.hpp"

namespace vorsa {
namespace {

// Interim: the core's public_env_filter replaces this once it lands.
EnvMap public_env_only(const EnvMap& env) {
  EnvMap out;
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "GROK_HOME"}) {
    if (auto it = env.find(name); it != env.end()) out.insert(*it);
  }
  return out;
}

}  // namespace

Result<nlohmann::json> engines_json(const Paths& paths) {
  Config config = TRY(Config::load(paths));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, engine] : config.engines) {
    std::vector<std::string> unset = engine.resolved_env_unset(name);
    nlohmann::json row = nlohmann::json::object();
    row["available"] = !engine.command.empty() && executable_available(engine.command.front());
    row["command"] = engine.command;
    row["env_unset_count"] = unset.size();
    row["env_unset"] = std::move(unset);
    row["name"] = name;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::json> profiles_json(const Paths& paths) {
  Config config = TRY(Config::load(paths));
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, profile] : config.profiles) {
    profile.env = public_env_only(profile.env);
    out[name] = TRY(profile_to_json(profile));
  }
  return out;
}

}  // namespace vorsa
