/*
 * Turns the configuration and the session records into JSON listings. Each call loads its source
 * afresh and keeps nothing, and the first error ends the whole listing rather than skipping one
 * row.
 */
#include "api/listings.hpp"

#include "lib/base/json.hpp"
#include "lib/config/config.hpp"
#include "lib/config/executable.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/registry.hpp"

namespace vorsa {

Result<nlohmann::json> engines_json(const Paths& paths) {
  Config config = TRY(Config::load(paths));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, engine] : config.engines) {
    std::vector<std::string> unset = engine.resolved_env_unset(name);
    nlohmann::json row = nlohmann::json::object();
    // The empty test must come first: front() on an empty command is undefined.
    row["available"] = !engine.command.empty() && executable_available(engine.command.front());
    row["command"] = engine.command;
    // Counted before the next line moves the list away; afterwards the size could no longer be
    // relied on.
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
    // Replaced before the conversion, so that only what the filter returns reaches the output.
    // `config` is a local copy, so the stored configuration keeps its values.
    profile.env = public_env_filter(profile.env);
    out[name] = TRY(profile_to_json(profile));
  }
  return out;
}

Result<nlohmann::json> snapshot_json(const Paths& paths, bool live_only) {
  std::vector<SessionRecord> records = TRY(list_records(paths));
  nlohmann::json out = nlohmann::json::array();
  for (const SessionRecord& record : records) {
    // A finished phase is dropped without asking the worker.
    if (live_only && (!phase_is_live(record.phase) || !record.worker_alive())) continue;
    nlohmann::json entry = TRY(to_json_value(public_session_record(record)));
    // Asked again: a worker that ended since the filter shows as not alive.
    entry["worker_alive"] = record.worker_alive();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vorsa
