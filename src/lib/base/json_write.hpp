// The two ways JSON is written: `to_pretty` (two-space indent, one final
// newline; generic values keep their keys in ascending byte order, as
// nlohmann::json does) and `to_compact` (no white space; with
// nlohmann::ordered_json the keys stay in the order they were added).
// Invalid UTF-8 in a string is replaced, never thrown on.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vorsa::json {

std::string to_pretty(const nlohmann::json& j);
std::string to_pretty(const nlohmann::ordered_json& j);
std::string to_compact(const nlohmann::json& j);
std::string to_compact(const nlohmann::ordered_json& j);

}  // namespace vorsa::json
