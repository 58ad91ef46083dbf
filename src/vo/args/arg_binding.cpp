/*
 * Turns the words matched for one argument into the type of the record member they fill, with the
 * overload picked by that member's type when fill_record runs the argument's fill.
 */
#include "vo/args/arg_binding.hpp"

namespace vorsa {

namespace {

// The one value of a single-valued argument; the parser never passes an
// argument on without one.
const std::string& single(const std::vector<std::string>& values) { return values.front(); }

}  // namespace

// The values go unread: fill_record calls this only when the argument matched something, and that
// alone sets the flag.
Status store_values(bool& member, const std::vector<std::string>&) {
  member = true;
  return ok();
}

Status store_values(std::string& member, const std::vector<std::string>& values) {
  member = single(values);
  return ok();
}

Status store_values(std::optional<std::string>& member, const std::vector<std::string>& values) {
  member = single(values);
  return ok();
}

Status store_values(std::vector<std::string>& member, const std::vector<std::string>& values) {
  member = values;
  return ok();
}

Status store_values(std::uint64_t& member, const std::vector<std::string>& values) {
  // A failed parse returns here, before the assignment, so the member keeps its earlier value.
  member = TRY(parse_unsigned_argument(single(values)));
  return ok();
}

Status store_values(std::optional<std::uint64_t>& member, const std::vector<std::string>& values) {
  member = TRY(parse_unsigned_argument(single(values)));
  return ok();
}

Status store_values(Uuid& member, const std::vector<std::string>& values) {
  member = TRY(Uuid::parse(single(values)));
  return ok();
}

Status store_values(std::vector<Uuid>& member, const std::vector<std::string>& values) {
  // Drops what the record's initialiser put there, so the given values replace a default list
  // instead of extending it.
  member.clear();
  for (const auto& v : values) member.push_back(TRY(Uuid::parse(v)));
  return ok();
}

}  // namespace vorsa
