#include "lib/config/profile_json.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

Result<nlohmann::json> profile_to_json(const ProfileConfig& p) {
  auto optional_text = [](const std::optional<std::string>& s) -> nlohmann::json {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  nlohmann::json j = nlohmann::json::object();
  j["engine"] = optional_text(p.engine);
  j["executable"] = optional_text(p.executable);
  j["command"] = p.command ? nlohmann::json(*p.command) : nlohmann::json(nullptr);
  j["args"] = p.args;
  j["env"] = nlohmann::json(p.env);
  if (p.cwd && !is_valid_utf8(*p.cwd))
    return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_input);
  j["cwd"] = optional_text(p.cwd);
  j["history_bytes"] = p.history_bytes ? nlohmann::json(*p.history_bytes) : nlohmann::json(nullptr);
  j["limits"] = to_json_value(p.limits);
  return j;
}

Result<ProfileConfig> profile_from_json(const json::Value& value) {
  using F = json::StructReader::Field;
  using P = json::StructReader::Presence;
  static constexpr F kFields[] = {{"engine", P::optional}, {"executable", P::optional}, {"command", P::optional},
                                  {"args", P::defaulted},  {"env", P::defaulted},        {"cwd", P::optional},
                                  {"history_bytes", P::optional}, {"limits", P::defaulted}};
  ProfileConfig p;
  json::StructReader reader("struct ProfileConfig", kFields, json::StructReader::Unknown::refuse);
  TRY(reader.read(value, [&](size_t idx, const json::Value& v) -> Status {
    switch (idx) {
      case 0: p.engine = TRY(json::as_string(v)); break;
      case 1: p.executable = TRY(json::as_string(v)); break;
      case 2: p.command = TRY(json::as_string_list(v)); break;
      case 3: p.args = TRY(json::as_string_list(v)); break;
      case 4: p.env = TRY(json::as_string_map(v)); break;
      case 5: p.cwd = TRY(json::as_string(v)); break;
      case 6: p.history_bytes = TRY(json::as_u64(v)); break;
      default: p.limits = TRY(decode_limits(v)); break;
    }
    return ok();
  }));
  return p;
}

}  // namespace vorsa
