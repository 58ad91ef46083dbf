/*
 * Converts a profile to and from JSON through one shared field table, so a member added to that
 * table is both written and read.
 */
#include "lib/config/profile_json.hpp"

#include "lib/base/json.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

namespace {

using json::field;
using P = ProfileConfig;

// Every member is written: an absent one as null.
constexpr json::Field<ProfileConfig> kProfileFields[] = {
    field<&P::engine>("engine").null_when_absent(),
    field<&P::executable>("executable").null_when_absent(),
    field<&P::command>("command").null_when_absent(),
    field<&P::args>("args").defaulted(),
    field<&P::env>("env").defaulted(),
    field<&P::cwd, json::PathCodec>("cwd").null_when_absent(),
    field<&P::history_bytes>("history_bytes").null_when_absent(),
    field<&P::limits>("limits").defaulted(),
};
// With refuse, a misspelt key fails the decode instead of being dropped and leaving its member
// silently unset.
constexpr json::Record kProfile("struct ProfileConfig", kProfileFields, json::Unknown::refuse);

}  // namespace

Result<nlohmann::json> profile_to_json(const ProfileConfig& p) {
  // A failed check returns from here, before any JSON is built.
  TRY(kProfile.check(p));
  return kProfile.write<nlohmann::json>(p);
}

Result<ProfileConfig> profile_from_json(const json::Value& value) { return kProfile.decode(value); }

}  // namespace vorsa
