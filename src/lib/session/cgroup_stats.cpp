/*
 * Turns a session's cgroup counters into a JSON object and back, both ways through one constexpr
 * field table, so that a key and its null rule are set in a single row.
 */
#include "lib/session/cgroup_stats.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

using json::field;

// The two oom counts are plain integers that start at 0 and have no null form; the four optional
// members write null for none.
constexpr json::Field<CgroupStats> kCgroupStatsFields[] = {
    field<&CgroupStats::memory_current>("memory_current").null_when_absent(),
    field<&CgroupStats::memory_peak>("memory_peak").null_when_absent(),
    field<&CgroupStats::memory_swap_current>("memory_swap_current").null_when_absent(),
    field<&CgroupStats::oom_kill_count>("oom_kill_count"),
    field<&CgroupStats::oom_kill_count_since_start>("oom_kill_count_since_start"),
    field<&CgroupStats::populated>("populated").null_when_absent(),
};
constexpr json::Record kCgroupStats("struct CgroupStats", kCgroupStatsFields, json::Unknown::skip, json::Naming::keyed);

}  // namespace

nlohmann::json to_json_value(const CgroupStats& stats) { return kCgroupStats.write<nlohmann::json>(stats); }

CgroupStats read_cgroup_stats_leniently(const nlohmann::json& stats) {
  return kCgroupStats.decode_lenient(json::from_generic(stats));
}

}  // namespace vorsa
