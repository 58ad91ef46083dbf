// How the mailbox records' own value types are read and written in their
// field tables (lib/base/json_record.hpp).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <set>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/json_record.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa {

// A set of UUIDs as an array of their texts, ascending; a repeated id is
// kept once.
struct UuidSetCodec {
  static Result<std::set<Uuid>> read(const json::Value& v);
  static void write(nlohmann::ordered_json& slot, const std::set<Uuid>& ids);
};

// A member that may be missing and is left out when written while it holds
// its initial value (a false flag, an empty set).
template <auto Member, class C = json::Codec<decltype(json::detail::member_of(Member))>>
constexpr auto field_unless_initial(std::string_view name) {
  using R = decltype(json::detail::record_of(Member));
  using M = decltype(json::detail::member_of(Member));
  json::Field<R> f = json::field<Member, C>(name).defaulted();
  f.write = [](nlohmann::ordered_json& object, const json::Field<R>& self, const R& record) {
    if (record.*Member == M{}) return;
    C::write(json::detail::member_slot(object, self.name), record.*Member);
  };
  return f;
}

}  // namespace vorsa
