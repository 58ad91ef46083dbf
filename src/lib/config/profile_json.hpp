// The JSON form of a profile: an object with exactly eight members, always
// all present (keys sorted as nlohmann::json keeps them):
//   args           [string]
//   command        [string] or null
//   cwd            string or null
//   engine         string or null
//   env            {string: string}
//   executable     string or null
//   history_bytes  u64 or null
//   limits         {memory_bytes, pids, cpu_quota_us, cpu_period_us}, only
//                  the members present
// Reading it back refuses any other key; a null or missing optional member is
// absent, a missing args, env or limits empty. The members are the profile's
// keys in config.toml: one table declares both (config_file.cpp).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/base/json_reader.hpp"
#include "lib/config/config.hpp"

namespace vorsa {

// Fails only for a cwd that is not valid UTF-8.
Result<nlohmann::json> profile_to_json(const ProfileConfig& profile);
Result<ProfileConfig> profile_from_json(const json::Value& value);

}  // namespace vorsa
