#include <nlohmann/json.hpp>

#include "api/read/listings.hpp"
#include "lib/base/json.hpp"
#include "lib/config/profile_json.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"

namespace vorsa {

namespace {

// The text form reads the listing back into profiles, so that it shows
// exactly what the JSON form holds.
Result<std::string> profiles_text(const nlohmann::json& listing) {
  if (!listing.is_object() || listing.empty()) return std::string("no configured profiles\n");
  std::string out;
  for (const auto& [name, object] : listing.items()) {
    ProfileConfig profile = TRY(profile_from_json(json::from_generic(object)));
    out += pad_right(name, 20) + " engine=" + profile.engine.value_or("(default)") + "\n";
  }
  return out;
}

Status cmd_profiles(const Invocation& inv, const std::monostate&) {
  nlohmann::json listing = TRY(profiles_json(inv.paths));
  if (inv.json) {
    print_json_document(listing);
  } else {
    print_text(TRY(profiles_text(listing)));
  }
  return ok();
}

}  // namespace

Command<std::monostate> profiles_command() {
  return {{.name = "profiles", .about = "List configured profiles"}, {}, cmd_profiles};
}

}  // namespace vorsa
