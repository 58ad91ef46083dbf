/*
 * Holds the parts of record reading and writing that need the full nlohmann types or need not be
 * templates. The setters fill slots of an ordered_json object for the codecs, and `read_parts`
 * joins several field tables into one StructReader pass, while its lenient counterpart looks up
 * each field by itself.
 */
#include "lib/base/json_record.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/utf8.hpp"

namespace vorsa::json {

namespace detail {

// A new name gets a null slot at the end. ordered_json keeps its members in a vector, so the
// reference lasts only until another is added.
nlohmann::ordered_json& member_slot(nlohmann::ordered_json& object, std::string_view name) {
  return object[std::string(name)];
}

void set_null(nlohmann::ordered_json& slot) { slot = nullptr; }

// Makes a record that writes no members come out as {} instead of null.
void set_object(nlohmann::ordered_json& slot) { slot = nlohmann::ordered_json::object(); }

template <class T>
void set(nlohmann::ordered_json& slot, const T& value) {
  slot = value;
}

// The body of `set` is visible only here, so a codec for a further type needs its own line or
// linking fails.
template void set(nlohmann::ordered_json&, const uint64_t&);
template void set(nlohmann::ordered_json&, const uint32_t&);
template void set(nlohmann::ordered_json&, const uint16_t&);
template void set(nlohmann::ordered_json&, const uint8_t&);
template void set(nlohmann::ordered_json&, const int32_t&);
template void set(nlohmann::ordered_json&, const int64_t&);
template void set(nlohmann::ordered_json&, const bool&);
template void set(nlohmann::ordered_json&, const std::string&);
template void set(nlohmann::ordered_json&, const std::vector<std::string>&);
template void set(nlohmann::ordered_json&, const std::map<std::string, std::string>&);
template void set(nlohmann::ordered_json&, const nlohmann::json&);

Result<Uuid> read_uuid(const Value& v, const UuidWording& wording) {
  if (!v.is_string()) return invalid_type(v, wording.expected);
  auto id = Uuid::parse(v.str);
  if (!id) return error_at(v.pos, cat(wording.failure, id.error().to_string()));
  return *id;
}

}  // namespace detail

Status PathCodec::check(const std::string& path) {
  if (!is_valid_utf8(path)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_input);
  return ok();
}

Status read_parts(const Value& v, std::string_view expected, Unknown unknown, std::initializer_list<Part> parts,
                  Naming naming) {
  // StructReader keeps only a span of this vector, which therefore has to outlive the `read` call.
  std::vector<StructReader::Field> fields;
  for (const Part& p : parts) fields.insert(fields.end(), p.fields.begin(), p.fields.end());
  return StructReader(expected, fields, unknown, naming).read(v, [&](size_t index, const Value& value) -> Status {
    for (const Part& p : parts) {
      // Turns the joint index into one within a part: with parts of 2 and 3 fields, index 3
      // becomes field 1 of the second.
      if (index < p.fields.size()) return p.read ? p.read(index, value) : ok();
      index -= p.fields.size();
    }
    return ok();
  });
}

void read_parts_leniently(const Value& v, std::initializer_list<Part> parts) {
  // Arrays are passed over too, so the positional form is not read here.
  if (!v.is_object()) return;
  for (const Part& p : parts) {
    if (!p.read) continue;
    // Goes by the table, not the object's members, so unknown keys go unnoticed and the first of a
    // repeated key counts.
    for (size_t i = 0; i < p.fields.size(); ++i) {
      // A member that does not read as its field's type is not taken.
      if (const Value* found = v.find(p.fields[i].name)) (void)p.read(i, *found);
    }
  }
}

}  // namespace vorsa::json
