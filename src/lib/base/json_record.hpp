// Records declared once: a record lists its JSON members in one table of
// fields bound to member pointers, and its decoder, its writers and its
// canonical form all come from that table.
//
//   constexpr json::Field<ExitInfo> kExitFields[] = {
//       json::field<&ExitInfo::code>("code").null_when_absent(),
//       json::field<&ExitInfo::oom_killed>("oom_killed"),
//       json::field<&ExitInfo::exited_at_ms>("exited_at_ms"),
//   };
//   constexpr json::Record kExit("struct ExitInfo", kExitFields, json::Unknown::skip);
//
//   kExit.decode(value)       the strict reader: the object form (keys in any
//                             order) or the positional form (an array in table
//                             order), with StructReader's messages; unknown
//                             members skipped or refused
//   kExit.check(e)            what writing refuses (a path that is not UTF-8)
//   kExit.write(e)            an ordered_json object, members in table order;
//                             json::to_compact of it is the canonical form
//   kExit.write<nlohmann::json>(e)   the same as a generic value (keys sorted)
//
// A record declared as a static member of its own type, as the control
// operations and their results are (`static const json::Record<T, N>
// kFields;`), gives its rows in place where it is defined, as a braced
// list whose length must be N:
//   constinit const json::Record<KillResult, 1> KillResult::kFields(
//       "struct KillResult", {json::field<&KillResult::signalled>("signalled")}, ...);
//
// Presence follows the member's type. A std::optional member is optional:
// missing or null reads as absent, and an absent one is left out when written
// (written as null with .null_when_absent()). Any other member is required,
// or with .defaulted() may be missing (the member keeps its initial value;
// null is still refused). A text, list or generic value marked
// .omitted_when_empty() is left out when empty, and read as defaulted.
//
// A record read from another program (an operation's result) is declared
// with json::Naming::keyed: a member's refusal then names its key, "field
// `k`: invalid type: ...", as a missing one does ("missing field `k`").
//
// A reader that takes only what it can use of such a record reads it
// leniently instead, through the same table:
//   kAttachReply.decode_lenient(value)       an AttachReply, never an error
// each member taken when it is there with its type, every other member left
// at its initial value (a std::optional one none).
//
// A codec says how one value type is read and written: a type with
//   static Result<T> read(const Value&);
//   static void write(nlohmann::ordered_json& slot, const T&);
//   static Status check(const T&);    // optional: what writing refuses
// json::Codec<T> covers the integers (exact ranges), bool, string, string list,
// string map and generic values; a record type may specialise json::Codec for
// the records that nest it, or its table serves as one: json::RecordCodec<kExit>.
// A member with rules of its own names its codec as the second argument:
// json::field<&ProfileJson::cwd, json::PathCodec>("cwd").
//
// A message that is several parts in one object -- an envelope, a tag, the
// variant's own fields -- is read by read_parts, one StructReader over all
// the parts' fields in order.
//
// This header needs only nlohmann's forward declarations: `write` is a
// template, instantiated in a source file that includes lib/base/json.hpp.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/json_decode.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/member_pointer.hpp"
#include "lib/base/uuid.hpp"

namespace vorsa::json {

using Presence = StructReader::Presence;
using Unknown = StructReader::Unknown;
using Naming = StructReader::Naming;

template <class T>
struct Codec;

namespace detail {

// The member `name` of an object, added at the end when new.
nlohmann::ordered_json& member_slot(nlohmann::ordered_json& object, std::string_view name);
void set_null(nlohmann::ordered_json& slot);
void set_object(nlohmann::ordered_json& slot);
// Instantiated in json_record.cpp for the types json::Codec covers.
template <class T>
void set(nlohmann::ordered_json& slot, const T& value);

template <class T>
using Optional = OptionalOf<T>;
using vorsa::member_of;
using vorsa::record_of;

// `Fixed`, spelt so that it depends on `On`: its use waits for instantiation.
template <class Fixed, class On>
struct Dependent {
  using type = Fixed;
};

template <class C, class T>
concept Checking = requires(const T& value) {
  { C::check(value) } -> std::same_as<Status>;
};

}  // namespace detail

// A codec from a reader; writing assigns the value.
template <class T, Result<T> (*Read)(const Value&)>
struct BasicCodec {
  static Result<T> read(const Value& v) { return Read(v); }
  static void write(nlohmann::ordered_json& slot, const T& value) { detail::set(slot, value); }
};

template <>
struct Codec<uint64_t> : BasicCodec<uint64_t, &as_u64> {};
template <>
struct Codec<uint32_t> : BasicCodec<uint32_t, &as_u32> {};
template <>
struct Codec<uint16_t> : BasicCodec<uint16_t, &as_u16> {};
template <>
struct Codec<int32_t> : BasicCodec<int32_t, &as_i32> {};
template <>
struct Codec<int64_t> : BasicCodec<int64_t, &as_i64> {};
template <>
struct Codec<bool> : BasicCodec<bool, &as_bool> {};
template <>
struct Codec<std::string> : BasicCodec<std::string, &as_string> {};
template <>
struct Codec<std::vector<std::string>> : BasicCodec<std::vector<std::string>, &as_string_list> {};
template <>
struct Codec<std::map<std::string, std::string>> : BasicCodec<std::map<std::string, std::string>, &as_string_map> {};
// Any JSON value, kept as a generic value (a repeated key refused).
template <>
struct Codec<nlohmann::json> : BasicCodec<nlohmann::json, &to_generic> {};

// How a UUID member reports a value it refuses: one that is not a string as
// "invalid type: ..., expected <expected>", a text the parser refuses as
// `failure` followed by the parser's error.
struct UuidWording {
  std::string_view expected;
  std::string_view failure;
};

namespace detail {
Result<Uuid> read_uuid(const Value& v, const UuidWording& wording);
}  // namespace detail

// A UUID, written as hyphenated lower-case text; any spelling Uuid::parse
// takes is read.
template <const UuidWording& Wording>
struct UuidCodec {
  static Result<Uuid> read(const Value& v) { return detail::read_uuid(v, Wording); }
  static void write(nlohmann::ordered_json& slot, const Uuid& id) { detail::set(slot, id.to_string()); }
};
inline constexpr UuidWording kUuidParsingFailed{"a string", "UUID parsing failed: "};
// "UUID parsing failed: <the parser's error>"
template <>
struct Codec<Uuid> : UuidCodec<kUuidParsingFailed> {};

// One member of a record R: its name, its presence, and how it is read,
// written and checked (built by `field` below).
template <class R>
struct Field {
  std::string_view name;
  Presence presence = Presence::required;
  bool absent_as_null = false;
  bool omit_empty = false;
  Status (*read)(R& record, const Value& value) = nullptr;
  void (*write)(nlohmann::ordered_json& object, const Field& self, const R& record) = nullptr;
  Status (*check)(const R& record) = nullptr;  // none when the codec refuses nothing

  // Missing keeps the member's initial value (null is still refused).
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // An absent optional member is written as null instead of left out.
  constexpr Field null_when_absent() const {
    Field f = *this;
    f.absent_as_null = true;
    return f;
  }
  // An empty member (a text, a list, a generic value) is left out when
  // written; missing, it reads as its initial value.
  constexpr Field omitted_when_empty() const {
    Field f = defaulted();
    f.omit_empty = true;
    return f;
  }
};

template <auto Member, class C = Codec<typename detail::Optional<decltype(detail::member_of(Member))>::type>>
constexpr Field<decltype(detail::record_of(Member))> field(std::string_view name) {
  using R = decltype(detail::record_of(Member));
  using M = decltype(detail::member_of(Member));
  using O = detail::Optional<M>;
  using T = typename O::type;
  Field<R> f;
  f.name = name;
  f.presence = O::value ? Presence::optional : Presence::required;
  f.read = [](R& record, const Value& value) -> Status {
    Result<T> got = C::read(value);
    if (!got) return std::move(got).error();
    record.*Member = std::move(got).value();
    return ok();
  };
  f.write = [](nlohmann::ordered_json& object, const Field<R>& self, const R& record) {
    const M& member = record.*Member;
    if constexpr (O::value) {
      if (!member) {
        if (self.absent_as_null) detail::set_null(detail::member_slot(object, self.name));
        return;
      }
      C::write(detail::member_slot(object, self.name), *member);
    } else {
      if constexpr (requires { member.empty(); }) {
        if (self.omit_empty && member.empty()) return;
      }
      C::write(detail::member_slot(object, self.name), member);
    }
  };
  if constexpr (detail::Checking<C, T>) {
    f.check = [](const R& record) -> Status {
      const M& member = record.*Member;
      if constexpr (O::value) {
        return member ? C::check(*member) : ok();
      } else {
        return C::check(member);
      }
    };
  }
  return f;
}

// One part of a message read by read_parts: its fields, and where their
// values go (field index within the part).
struct Part {
  std::span<const StructReader::Field> fields;
  std::function<Status(size_t index, const Value& value)> read;

  // Fields whose values were read before (a message's tag): they are
  // counted, checked for presence and repeats, and otherwise left alone.
  static Part already_read(std::span<const StructReader::Field> fields) { return {fields, nullptr}; }
};

// Reads `v` as one struct named `expected` whose fields are the parts' fields
// in order: one pass finds missing, repeated, unknown and ill-typed keys in
// every part, and the positional form reads the same way.
Status read_parts(const Value& v, std::string_view expected, Unknown unknown, std::initializer_list<Part> parts,
                  Naming naming = Naming::plain);

// The lenient reading of the same parts: each field whose key `v`, an
// object, has with a value that reads as its type is read; every other
// field, and any value that is not an object, is passed over. Nothing is an
// error.
void read_parts_leniently(const Value& v, std::initializer_list<Part> parts);

// The table of a record R: N fields, in declaration order.
template <class R, size_t N = 0>
class Record {
 public:
  using type = R;

  // The fields may be given in place, as a braced list: their count must
  // then be the record's N, so that a declared N and its rows never
  // disagree.
  template <size_t M>
  constexpr Record(std::string_view expected, const Field<R> (&fields)[M], Unknown unknown,
                   Naming naming = Naming::plain) requires(N > 0 && M == N)
      : Record(expected, std::to_array(fields), unknown, naming) {}
  constexpr Record(std::string_view expected, const std::array<Field<R>, N>& fields, Unknown unknown,
                   Naming naming = Naming::plain) requires(N > 0)
      : expected_(expected), unknown_(unknown), naming_(naming), fields_(fields) {
    for (size_t k = 0; k < N; ++k) heads_[k] = {fields[k].name, fields[k].presence};
  }
  // A record without members (a message that is its tag alone).
  constexpr explicit Record(std::string_view expected, Unknown unknown = Unknown::skip) requires(N == 0)
      : expected_(expected), unknown_(unknown) {}

  Status decode_into(const Value& v, R& out) const {
    return StructReader(expected_, heads_, unknown_, naming_).read(v, [&](size_t i, const Value& member) {
      return fields_[i].read(out, member);
    });
  }
  Result<R> decode(const Value& v) const {
    R out{};
    TRY(decode_into(v, out));
    return out;
  }

  // The lenient reading, for a reader that takes only what it can use of
  // another program's record: each member taken when `v` is an object that
  // has it and it reads as its type (a generic value takes null too); every
  // other member keeps its initial value. Nothing is an error.
  R decode_lenient(const Value& v) const {
    R out{};
    read_parts_leniently(v, {part(out)});
    return out;
  }

  Status check(const R& record) const {
    for (const Field<R>& f : fields_) {
      if (f.check) TRY(f.check(record));
    }
    return ok();
  }

  // Adds the members to `object` in table order.
  void write_members(nlohmann::ordered_json& object, const R& record) const {
    for (const Field<R>& f : fields_) f.write(object, f, record);
  }
  // The record as an object; with nlohmann::json its keys end up sorted.
  template <class J = nlohmann::ordered_json>
  J write(const R& record) const {
    using Ordered = typename detail::Dependent<nlohmann::ordered_json, J>::type;
    Ordered out = Ordered::object();
    write_members(out, record);
    if constexpr (std::is_same_v<J, Ordered>) {
      return out;
    } else {
      return J(out);
    }
  }

  // This record's fields as a part of read_parts, read into `record`.
  Part part(R& record) const {
    return {heads_, [this, &record](size_t i, const Value& v) { return fields_[i].read(record, v); }};
  }

 private:
  std::string_view expected_;
  Unknown unknown_;
  Naming naming_ = Naming::plain;
  std::array<Field<R>, N> fields_{};
  std::array<StructReader::Field, N> heads_{};
};

template <class R, size_t N>
Record(std::string_view, const Field<R> (&)[N], Unknown, Naming = Naming::plain) -> Record<R, N>;

// The alternative `index` of a variant, default-constructed: the message a
// tag names, before its fields are read into it. `index` is in range.
template <class Variant>
Variant default_alternative(size_t index) {
  Variant out;
  [&]<size_t... I>(std::index_sequence<I...>) { ((index == I ? (out.template emplace<I>(), 0) : 0), ...); }
  (std::make_index_sequence<std::variant_size_v<Variant>>());
  return out;
}

// A path: a byte string in memory, a JSON string on disk. Writing refuses
// one that is not UTF-8: "path contains invalid UTF-8 characters".
struct PathCodec {
  static Result<std::string> read(const Value& v) { return as_string(v); }
  static void write(nlohmann::ordered_json& slot, const std::string& path) { detail::set(slot, path); }
  static Status check(const std::string& path);
};

// A record's table as the codec of members of that record type.
template <const auto& Table>
struct RecordCodec {
  using T = typename std::remove_cvref_t<decltype(Table)>::type;
  static Result<T> read(const Value& v) { return Table.decode(v); }
  static void write(nlohmann::ordered_json& slot, const T& value) {
    detail::set_object(slot);
    Table.write_members(slot, value);
  }
  static Status check(const T& value) { return Table.check(value); }
};

}  // namespace vorsa::json
