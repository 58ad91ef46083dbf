// Arguments declared with the member of their command's record that they
// fill. The declarers of namespace `arg`, one per ValueKind, take the member
// and the rest of the declaration; each sets the argument's kind, makes it
// repeat when the member is a list, and refuses at compile time a member
// whose type cannot hold that kind of value. A misspelt member does not
// compile either: no value travels by a name spelt twice.
//
//   arg::u64(&KillArgs::grace_ms, {.long_name = "grace-ms", .value_name = "GRACE_MS"})
//
// What the member's type and the record already say is not said again: an
// argument that is not required takes its default from the member's
// initialiser in the record, and a choice (an enumeration's member) takes
// its possible values from the enumeration's table of names.
//
// The parser sees only each argument's ArgSpec; fill_record then turns what
// it matched into the record, argument by argument in declaration order.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/enum_names.hpp"
#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "vo/args/arg_spec.hpp"
#include "vo/args/cli_args.hpp"

namespace vorsa {

// One argument of a command whose record is `Record`: its declaration, how
// its matched values are stored in the member it names, and the text of
// that member's value in a record (its default, read from a record that
// nothing filled).
template <typename Record>
struct Arg {
  ArgSpec spec;
  std::function<Status(Record&, const std::vector<std::string>&)> fill;
  std::function<std::optional<std::string>(const Record&)> shown_value;
};

template <typename Record>
using ArgList = std::vector<Arg<Record>>;

// Stores the values matched for one argument in a member of the type it
// names. The parser has checked each value against the argument's kind,
// so the conversions cannot fail for what it passes on.
Status store_values(bool& member, const std::vector<std::string>& values);
Status store_values(std::string& member, const std::vector<std::string>& values);
Status store_values(std::optional<std::string>& member, const std::vector<std::string>& values);
Status store_values(std::vector<std::string>& member, const std::vector<std::string>& values);
Status store_values(std::uint64_t& member, const std::vector<std::string>& values);
Status store_values(std::optional<std::uint64_t>& member, const std::vector<std::string>& values);
Status store_values(Uuid& member, const std::vector<std::string>& values);
Status store_values(std::vector<Uuid>& member, const std::vector<std::string>& values);

template <NamedEnum E>
Status store_values(E& member, const std::vector<std::string>& values) {
  const auto value = enum_named<E>(values.front());
  if (!value) return Error(cat("not a possible value: ", values.front()), ErrorKind::invalid_input);
  member = *value;
  return ok();
}

// The text of a member's value as the argument would give it, for a member
// that always holds one: a text, an integer or an enumeration. Nothing for
// a flag, an optional or a list, which hold nothing until given.
template <typename M>
std::optional<std::string> value_text(const M& member) {
  if constexpr (std::is_same_v<M, std::string>) {
    return member;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return std::to_string(member);
  } else if constexpr (NamedEnum<M>) {
    return std::string(enum_name(member));
  } else {
    return std::nullopt;
  }
}

// The default an argument shows: the value its member keeps in a record
// that nothing filled. A required argument has none.
template <typename Record>
std::optional<std::string> default_of(const Arg<Record>& arg) {
  if (arg.spec.required) return std::nullopt;
  return arg.shown_value(Record{});
}

// The record of a command filled from its matches: each argument that was
// given or defaulted stores its values; the others leave their member as
// the record's default.
template <typename Record>
Result<Record> fill_record(const ArgList<Record>& args, const Matches& m) {
  Record record{};
  for (size_t i = 0; i < args.size(); ++i) {
    const auto* values = m.values(i);
    if (values != nullptr && !values->empty()) TRY(args[i].fill(record, *values));
  }
  return record;
}

namespace arg {

template <typename M, typename... Ts>
concept OneOf = (std::same_as<M, Ts> || ...);

// A list member takes every value: a repeatable option, or a positional
// that takes all remaining words.
template <typename M>
struct Repeats : std::false_type {};
template <typename T>
struct Repeats<std::vector<T>> : std::true_type {};

// Declares arguments of one kind of value, each filling a member of one of
// the types `Members`.
template <ValueKind Kind, typename... Members>
struct Declare {
  template <typename Record, typename M>
  requires OneOf<M, Members...> Arg<Record>
  operator()(M Record::*member, ArgSpec spec) const {
    spec.kind = Kind;
    spec.multiple = Repeats<M>::value;
    if constexpr (NamedEnum<M>) spec.choices = enum_name_list<M>();
    Arg<Record> arg{
        spec,
        [member](Record& record, const std::vector<std::string>& values) {
          return store_values(record.*member, values);
        },
        [member](const Record& record) { return value_text(record.*member); },
    };
    arg.spec.default_value = default_of(arg);
    return arg;
  }
};

// Declares choices, each filling a member of an enumeration with a table
// of names.
struct DeclareChoice {
  template <typename Record, NamedEnum E>
  Arg<Record> operator()(E Record::*member, ArgSpec spec) const {
    return Declare<ValueKind::choice, E>{}(member, std::move(spec));
  }
};

template <ValueKind Kind>
using DeclareText = Declare<Kind, std::string, std::optional<std::string>, std::vector<std::string>>;
template <ValueKind Kind>
using DeclareUnsigned = Declare<Kind, std::uint64_t, std::optional<std::uint64_t>>;

// One per ValueKind. Called like functions, and named like them.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr Declare<ValueKind::flag, bool> flag{};
inline constexpr DeclareText<ValueKind::text> text{};
inline constexpr DeclareText<ValueKind::path> path{};
inline constexpr DeclareText<ValueKind::os_text> os_text{};
inline constexpr DeclareUnsigned<ValueKind::u64> u64{};
inline constexpr DeclareUnsigned<ValueKind::size> size{};
inline constexpr Declare<ValueKind::uuid, Uuid, std::vector<Uuid>> uuid{};
inline constexpr DeclareChoice choice{};
// NOLINTEND(readability-identifier-naming)

// The arguments of a group that fill the member `part` of a larger record.
template <typename Record, typename Part>
ArgList<Record> nested(Part Record::*part, const ArgList<Part>& args) {
  ArgList<Record> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    Arg<Record> arg{
        a.spec,
        [part, fill = a.fill](Record& record, const std::vector<std::string>& values) {
          return fill(record.*part, values);
        },
        [part, shown = a.shown_value](const Record& record) { return shown(record.*part); },
    };
    // The larger record's initialiser of the part holds the default.
    arg.spec.default_value = default_of(arg);
    out.push_back(std::move(arg));
  }
  return out;
}

// Argument lists one after the other, keeping their order.
template <typename Record>
ArgList<Record> concat(std::initializer_list<ArgList<Record>> lists) {
  ArgList<Record> out;
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace arg

}  // namespace vorsa
