// What the kernel counts for a contained session, as the worker's `status`
// result carries it (lib/protocol/results.hpp) under "cgroup":
//
//   {"memory_current":n|null,"memory_peak":n|null,"memory_swap_current":n|null,
//    "oom_kill_count":n,"oom_kill_count_since_start":n,"populated":bool|null}
//
// Every key is always written: a counter that could not be read is null, as
// is `populated` when the cgroup's identity could not be proved. A reader
// takes what it can of them (read_cgroup_stats_leniently). The field table
// is in cgroup_stats.cpp.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace vorsa {

struct CgroupStats {
  std::optional<uint64_t> memory_current = std::nullopt;       // memory.current, bytes
  std::optional<uint64_t> memory_peak = std::nullopt;          // memory.peak, bytes
  std::optional<uint64_t> memory_swap_current = std::nullopt;  // memory.swap.current, bytes
  uint64_t oom_kill_count = 0;                                 // memory.events oom_kill
  uint64_t oom_kill_count_since_start = 0;                     // the count above the session's start
  std::optional<bool> populated = std::nullopt;                // cgroup.events populated

  bool operator==(const CgroupStats&) const = default;
};

// As a generic value (keys sorted).
nlohmann::json to_json_value(const CgroupStats& stats);

// A statistics object as a peer sent it, read leniently: each member taken
// when `stats` is an object that has it with its type, every other left at
// its initial value (none for those that may be absent).
CgroupStats read_cgroup_stats_leniently(const nlohmann::json& stats);

}  // namespace vorsa
