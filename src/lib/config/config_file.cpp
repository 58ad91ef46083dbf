// The records of config.toml, each one table of its keys (toml_record.hpp
// gives the rules every table is read by), and the profile's JSON form
// (profile_json.hpp), whose fields are the profile's keys: one table
// declares both.

#include <toml++/toml.h>

#include <array>
#include <cstddef>
#include <type_traits>

#include "lib/base/json.hpp"
#include "lib/config/config.hpp"
#include "lib/config/profile_json.hpp"
#include "lib/config/toml_record.hpp"
#include "lib/config/toml_report.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {
namespace {

// In the array form a value's position picks its key, so the first element is memory_bytes.
// Reordering rows would change what existing files mean.
constexpr toml_schema::Field<Limits> kLimitsKeys[] = {
    toml_schema::field<&Limits::memory_bytes>("memory_bytes"),
    toml_schema::field<&Limits::pids>("pids"),
    toml_schema::field<&Limits::cpu_quota_us>("cpu_quota_us"),
    toml_schema::field<&Limits::cpu_period_us>("cpu_period_us"),
};
constexpr toml_schema::Record kLimitsToml("struct Limits", kLimitsKeys);

// Since command is required, a file that changes only a built-in engine's env must repeat its
// command.
constexpr toml_schema::Field<EngineConfig> kEngineKeys[] = {
    toml_schema::field<&EngineConfig::command>("command").required(),
    toml_schema::field<&EngineConfig::env>("env"),
    toml_schema::field<&EngineConfig::env_unset>("env_unset"),
    toml_schema::field<&EngineConfig::skip_permissions_argv>("skip_permissions_argv"),
};
constexpr toml_schema::Record kEngineToml("struct EngineConfig", kEngineKeys);

// A profile's key in the file and its member in the JSON form: the JSON
// form writes every member, an absent one as null, and reads a missing one
// as absent or empty.
struct ProfileKey {
  toml_schema::Field<ProfileConfig> toml;
  json::Field<ProfileConfig> json;
};

// Both codecs default to the one for the member's type with any optional stripped, so a row names
// a codec only where it needs another.
template <auto Member, class TomlCodec = toml_schema::Codec<typename OptionalOf<MemberOf<Member>>::type>,
          class JsonCodec = json::Codec<typename OptionalOf<MemberOf<Member>>::type>>
constexpr ProfileKey profile_key(std::string_view name) {
  // The member's type decides the JSON rule: an absent engine, being optional, is written as null,
  // while args is a plain vector and a missing one reads as empty.
  const json::Field<ProfileConfig> as_json = json::field<Member, JsonCodec>(name);
  return {toml_schema::field<Member, TomlCodec>(name),
          as_json.presence == json::Presence::optional ? as_json.null_when_absent() : as_json.defaulted()};
}

using P = ProfileConfig;
// A key added here enters both forms at once. The limits row names only its TOML codec and keeps
// the default JSON one.
constexpr ProfileKey kProfileKeys[] = {
    profile_key<&P::engine>("engine"),
    profile_key<&P::executable>("executable"),
    profile_key<&P::command>("command"),
    profile_key<&P::args>("args"),
    profile_key<&P::env>("env"),
    profile_key<&P::cwd, toml_schema::PathCodec, json::PathCodec>("cwd"),
    profile_key<&P::history_bytes>("history_bytes"),
    profile_key<&P::limits, toml_schema::RecordCodec<kLimitsToml>>("limits"),
};

// One side of every row of kProfileKeys.
template <auto Side, size_t N>
constexpr auto side_of(const ProfileKey (&keys)[N]) {
  // Side is a pointer to a member of ProfileKey. The expression yields a const reference, so both
  // qualifiers are stripped to get elements the loop can assign.
  std::array<std::remove_cvref_t<decltype(keys[0].*Side)>, N> out{};
  for (size_t k = 0; k < N; ++k) out[k] = keys[k].*Side;
  return out;
}
constexpr toml_schema::Record kProfileToml("struct ProfileConfig", side_of<&ProfileKey::toml>(kProfileKeys));
constexpr json::Record kProfileJson("struct ProfileConfig", side_of<&ProfileKey::json>(kProfileKeys),
                                    json::Unknown::refuse);

constexpr toml_schema::Field<ShortcutConfig> kShortcutKeys[] = {
    toml_schema::field<&ShortcutConfig::engine>("engine").required(),
    toml_schema::field<&ShortcutConfig::profile>("profile"),
};
constexpr toml_schema::Record kShortcutToml("struct ShortcutConfig", kShortcutKeys);

// The three maps have names chosen by the user as keys, each holding one record of the given kind.
constexpr toml_schema::Field<Config> kRootKeys[] = {
    toml_schema::field<&Config::version>("version"),
    toml_schema::field<&Config::default_engine>("default_engine"),
    toml_schema::field<&Config::default_profile>("default_profile"),
    toml_schema::field<&Config::engines, toml_schema::RecordMap<kEngineToml>>("engines"),
    toml_schema::field<&Config::profiles, toml_schema::RecordMap<kProfileToml>>("profiles"),
    toml_schema::field<&Config::shortcuts, toml_schema::RecordMap<kShortcutToml>>("shortcuts"),
};
constexpr toml_schema::Record kConfigToml("struct Config", kRootKeys, toml_schema::Form::table);

}  // namespace

// Returns just what the text says, without built-ins, discovered profiles or cross-reference
// checks; load_file adds those.
Result<Config> Config::parse(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    // A syntax error ends the work here, so key and type errors are reported only for text that is
    // well-formed TOML.
    return toml_parse_error_report(toml_text, e);
  }
  toml_schema::Reader reader(toml_text);
  Result<Config> c = kConfigToml.read(reader, root);
  // The reader was given the source text, which lets it turn a bare error into one that shows the
  // place.
  if (!c) return reader.report(c.error());
  return c;
}

Result<nlohmann::json> profile_to_json(const ProfileConfig& profile) {
  // Checked first, so a profile that breaks a field's rule comes back as an error and not as JSON.
  TRY(kProfileJson.check(profile));
  return kProfileJson.write<nlohmann::json>(profile);
}

// An unknown key is refused. Rules between fields, such as command against args, are left to
// Config::validate.
Result<ProfileConfig> profile_from_json(const json::Value& value) { return kProfileJson.decode(value); }

}  // namespace vorsa
