// The JSON listings of what the system offers and what runs. Each returns a
// generic JSON value (keys sorted) and prints nothing; a listing that `vo`
// also shows as text gives its rows typed as well, declared once by their
// field table (listings.cpp).
//
// engines_json: one row per engine (EngineRow), in name order:
//   {"available": bool, "command": [..], "env_unset": [..],
//    "env_unset_count": n, "name": ".."}
//   An engine's env values and skip-permission words never appear.
// profiles_json: {name: profile object (profile_json.hpp)}, with each
//   profile's env cut to the public variables (CLAUDE_CONFIG_DIR,
//   CODEX_HOME, GROK_HOME): the others may hold secrets.
// snapshot_json: every session record, newest first, as its public copy
//   (env cut the same way) plus "worker_alive"; with `live_only` only the
//   records of a live phase whose worker is alive.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {

struct Paths;

struct EngineRow {
  std::string name;
  bool available = false;  // its program found and executable
  std::vector<std::string> command;
  std::vector<std::string> env_unset;  // the names it removes, never values
  uint64_t env_unset_count = 0;
  bool operator==(const EngineRow&) const = default;
};

Result<std::vector<EngineRow>> engine_rows(const Paths& paths);
Result<nlohmann::json> engines_json(const Paths& paths);
Result<nlohmann::json> profiles_json(const Paths& paths);
Result<nlohmann::json> snapshot_json(const Paths& paths, bool live_only);

}  // namespace vorsa
