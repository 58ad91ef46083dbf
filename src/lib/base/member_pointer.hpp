// What a pointer to a data member names, for the field tables that bind
// one (json_record.hpp, the configuration file's): the record it belongs
// to, the member's type, and that type without a std::optional around it.
#pragma once

#include <optional>

namespace vorsa {

template <class R, class M>
R record_of(M R::*);
template <class R, class M>
M member_of(M R::*);

// Whether T is a std::optional, and the type it holds (T itself when not).
template <class T>
struct OptionalOf {
  using type = T;
  static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
  static constexpr bool value = true;
};

template <auto Member>
using RecordOf = decltype(record_of(Member));
template <auto Member>
using MemberOf = decltype(member_of(Member));

}  // namespace vorsa
