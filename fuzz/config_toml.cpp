// Arbitrary bytes as a config.toml: the strict reader must refuse or accept
// without crashing, validation must not crash on what it accepts, and every
// accepted profile must survive the JSON round trip of `vo profiles`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/config/config.hpp"
#include "lib/config/profile_json.hpp"

using namespace vorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Loading refuses text that is not UTF-8 before it parses.
  if (!is_valid_utf8(text)) return 0;
  Result<Config> config = Config::parse(text);
  if (!config) return 0;
  (void)config->validate();
  for (const auto& [name, profile] : config->profiles) {
    Result<nlohmann::json> j = profile_to_json(profile);
    if (!j) std::abort();
    Result<json::Value> parsed = json::parse(json::to_compact(*j));
    if (!parsed) std::abort();
    Result<ProfileConfig> back = profile_from_json(*parsed);
    if (!back || !(*back == profile)) std::abort();
  }
  return 0;
}
