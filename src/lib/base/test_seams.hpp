// What a test build lets the environment change. Only a build with the
// VORSA_TEST_SEAMS option reads these variables (the end-to-end tests move
// the cgroup root and helper directories, shrink the worker's per-client
// queue, stretch time-outs); in any other build every seam is unset, and
// the code that asks keeps its own value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorsa {

// The variable's value when this is a test build and it is set and not
// empty; none otherwise.
std::optional<std::string_view> test_seam(const char* variable);

// The seam's number, when it is digits only and from 1 to `max`; none when
// it is unset, empty or anything else.
std::optional<uint64_t> test_seam_number(const char* variable, uint64_t max);

}  // namespace vorsa
