#include "lib/base/json_write.hpp"

#include <nlohmann/json.hpp>

namespace vorsa::json {

namespace {
template <typename J>
std::string dump(const J& j, int indent) {
  // Replace rather than throw on invalid UTF-8: writers check their text
  // before this point, and a writer must never abort the program.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string to_pretty(const nlohmann::json& j) { return dump(j, 2) + "\n"; }
std::string to_pretty(const nlohmann::ordered_json& j) { return dump(j, 2) + "\n"; }
std::string to_compact(const nlohmann::json& j) { return dump(j, -1); }
std::string to_compact(const nlohmann::ordered_json& j) { return dump(j, -1); }

}  // namespace vorsa::json
