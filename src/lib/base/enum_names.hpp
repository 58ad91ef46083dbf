// The names of an enumeration, written once: a table of {value, name} rows
// beside the enum, in the library that owns it, which every reader and
// writer of the names goes through -- the record and wire codecs, the
// command line's possible values, its help and completion scripts, and
// what a command prints.
//
//   enum class Delivery { inbox, pane };
//   inline constexpr EnumName<Delivery> kDeliveryNames[] = {{Delivery::inbox, "inbox"}, {Delivery::pane, "pane"}};
//   constexpr std::span<const EnumName<Delivery>> enum_names(Delivery) { return kDeliveryNames; }
//   static_assert(names_every_value_in_order(kDeliveryNames));
//
// The function `enum_names`, found by argument-dependent lookup, is how the
// generic helpers below find an enumeration's table. Each table lists every
// value once, in declaration order, which is also the order in which the
// names are offered (possible values, completions, "expected one of").
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorsa {

template <typename E>
struct EnumName {
  E value;
  std::string_view name;
};

// True when row i of `table` holds the value i: every value from the first
// on, in declaration order, each once.
template <typename E, std::size_t N>
constexpr bool names_every_value_in_order(const EnumName<E> (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].value) != i || table[i].name.empty()) return false;
  }
  return true;
}

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_names(e) } -> std::convertible_to<std::span<const EnumName<E>>>;
};

template <NamedEnum E>
constexpr std::span<const EnumName<E>> enum_table() {
  return enum_names(E{});
}

// The name of `value`; empty for a value the table lacks.
template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  const auto table = enum_table<E>();
  const auto i = static_cast<std::size_t>(value);
  return i < table.size() ? table[i].name : std::string_view();
}

// The value named `name`, exactly as written in the table.
template <NamedEnum E>
constexpr std::optional<E> enum_named(std::string_view name) {
  for (const auto& row : enum_table<E>()) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

// Every name, in declaration order.
template <NamedEnum E>
std::vector<std::string_view> enum_name_list() {
  std::vector<std::string_view> out;
  for (const auto& row : enum_table<E>()) out.push_back(row.name);
  return out;
}

}  // namespace vorsa
