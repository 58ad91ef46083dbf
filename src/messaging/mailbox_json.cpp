/*
 * Converts UUID sets to and from JSON arrays; one malformed element fails the whole read, and an
 * empty set is written as an empty array, not null.
 */
#include "messaging/mailbox_json.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

Result<std::set<Uuid>> UuidSetCodec::read(const json::Value& v) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::set<Uuid> ids;
  for (const json::Value& item : v.items) ids.insert(TRY(json::Codec<Uuid>::read(item)));
  return ids;
}

void UuidSetCodec::write(nlohmann::ordered_json& slot, const std::set<Uuid>& ids) {
  slot = nlohmann::ordered_json::array();
  for (const Uuid& id : ids) slot.push_back(id.to_string());
}

}  // namespace vorsa
