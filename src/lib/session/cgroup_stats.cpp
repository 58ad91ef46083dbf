#include "lib/session/cgroup_stats.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

using json::field;

constexpr json::Field<CgroupStats> kCgroupStatsFields[] = {
    field<&CgroupStats::memory_current>("memory_current").nullable(),
    field<&CgroupStats::memory_peak>("memory_peak").nullable(),
    field<&CgroupStats::memory_swap_current>("memory_swap_current").nullable(),
    field<&CgroupStats::oom_kill_count>("oom_kill_count"),
    field<&CgroupStats::oom_kill_count_since_start>("oom_kill_count_since_start"),
    field<&CgroupStats::populated>("populated").nullable(),
};
constexpr json::Record kCgroupStats("struct CgroupStats", kCgroupStatsFields, json::Unknown::skip, json::Naming::keyed);

}  // namespace

nlohmann::json to_json_value(const CgroupStats& stats) { return kCgroupStats.write<nlohmann::json>(stats); }

template <auto Member>
std::optional<json::MemberValue<Member>> read_cgroup_stats_member(const nlohmann::json& stats) {
  return kCgroupStats.read_member<Member>(json::from_generic(stats));
}
template std::optional<uint64_t> read_cgroup_stats_member<&CgroupStats::memory_current>(const nlohmann::json&);

Result<CgroupStats> json::Codec<CgroupStats>::read(const Value& v) { return kCgroupStats.decode(v); }

void json::Codec<CgroupStats>::write(nlohmann::ordered_json& slot, const CgroupStats& stats) {
  json::RecordCodec<kCgroupStats>::write(slot, stats);
}

}  // namespace vorsa
