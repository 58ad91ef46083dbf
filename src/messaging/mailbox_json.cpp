#include "messaging/mailbox_json.hpp"

#include "lib/base/json.hpp"

namespace vorsa {

Result<Uuid> UuidCodec::read(const json::Value& v) {
  std::string text = TRY(json::as_string(v));
  auto id = Uuid::parse(text);
  if (!id) return json::error_at(v.pos, cat("UUID parsing failed: ", id.error().to_string()));
  return *id;
}

void UuidCodec::write(nlohmann::ordered_json& slot, const Uuid& id) { slot = id.to_string(); }

Result<std::set<Uuid>> UuidSetCodec::read(const json::Value& v) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::set<Uuid> ids;
  for (const json::Value& item : v.items) ids.insert(TRY(UuidCodec::read(item)));
  return ids;
}

void UuidSetCodec::write(nlohmann::ordered_json& slot, const std::set<Uuid>& ids) {
  slot = nlohmann::ordered_json::array();
  for (const Uuid& id : ids) slot.push_back(id.to_string());
}

}  // namespace vorsa
