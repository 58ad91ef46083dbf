// The variant of a row list: a table macro whose rows each expand to
// ", Type" follows a placeholder, and this drops the placeholder, so that
// the alternatives stand in the rows' order and a row's position is its
// alternative's index.
#pragma once

#include <variant>

namespace vorsa {

template <typename Placeholder, typename... Alternatives>
struct VariantOfRows {
  using type = std::variant<Alternatives...>;
};

}  // namespace vorsa
