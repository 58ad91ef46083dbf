#include "lib/base/enum_names.hpp"

#include <gtest/gtest.h>

#include "lib/base/json.hpp"

namespace vorsa {
namespace {

enum class Tide { low, rising, high };
constexpr EnumName<Tide> kTideNames[] = {{Tide::low, "low"}, {Tide::rising, "rising"}, {Tide::high, "high"}};
constexpr std::span<const EnumName<Tide>> enum_names(Tide) { return kTideNames; }

// A table that skips or reorders a value would make enum_name index the
// wrong row; the check beside each table refuses it at compile time.
static_assert(names_every_value_in_order(kTideNames));
constexpr EnumName<Tide> kReordered[] = {{Tide::low, "low"}, {Tide::high, "high"}, {Tide::rising, "rising"}};
static_assert(!names_every_value_in_order(kReordered));
constexpr EnumName<Tide> kSkipping[] = {{Tide::low, "low"}, {Tide::high, "high"}};
static_assert(!names_every_value_in_order(kSkipping));
constexpr EnumName<Tide> kUnnamed[] = {{Tide::low, "low"}, {Tide::rising, ""}, {Tide::high, "high"}};
static_assert(!names_every_value_in_order(kUnnamed));

TEST(EnumNames, NamesAndValuesRoundTripThroughTheOneTable) {
  for (const auto& row : kTideNames) {
    EXPECT_EQ(enum_name(row.value), row.name);
    EXPECT_EQ(enum_named<Tide>(row.name), row.value) << row.name;
  }
  EXPECT_EQ(enum_name(static_cast<Tide>(7)), "");
  for (std::string_view other : {"", "Low", "low ", "ebb"}) EXPECT_FALSE(enum_named<Tide>(other)) << other;
  EXPECT_EQ(enum_name_list<Tide>(), (std::vector<std::string_view>{"low", "rising", "high"}));
}

// The decoders' message for a name that is not one of an enumeration's
// (serde's wording), or of a message's tags.
TEST(EnumNames, UnknownVariantListsTheNamesAsDecodersWordIt) {
  const std::vector<std::string_view> three{"low", "rising", "high"};
  struct Case {
    std::span<const std::string_view> variants;
    std::string message;
  } cases[] = {
      {{}, "unknown variant `ebb`, there are no variants"},
      {std::span(three).first(1), "unknown variant `ebb`, expected `low`"},
      {std::span(three).first(2), "unknown variant `ebb`, expected `low` or `rising`"},
      {three, "unknown variant `ebb`, expected one of `low`, `rising`, `high`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::unknown_variant(json::Pos{}, "ebb", c.variants).to_string(), c.message);
  }

  EXPECT_EQ(json::enum_value<Tide>("rising", json::Pos{}).value(), Tide::rising);
  auto at = json::enum_value<Tide>("ebb", json::Pos{2, 5});
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind(), ErrorKind::decode);
  EXPECT_EQ(at.error().to_string(),
            "unknown variant `ebb`, expected one of `low`, `rising`, `high` at line 2 column 5");
}

}  // namespace
}  // namespace vorsa
