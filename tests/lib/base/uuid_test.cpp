/*
 * Covers reading, printing and generating UUIDs. Several spellings parse to the same value, which
 * prints in one canonical form, and generated ids must survive the trip through text and back.
 * Version 7 ids must also sort in the order they were made.
 */
#include "lib/base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorsa {
namespace {

constexpr const char* kCanon = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ParsesEveryAcceptedForm) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f << ": " << u.error().to_string();
    // Upper case, braces and the urn prefix don't survive parsing: printing gives lower case with
    // hyphens.
    EXPECT_EQ(u->to_string(), kCanon) << f;
  }
  EXPECT_EQ(Uuid::parse(kCanon)->simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

// Braces and the prefix go with the hyphenated form alone, the prefix must be lower case, and
// surrounding white space isn't trimmed.
TEST(Uuid, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // short
      "67e55044-10b1-426f-9247-bb680e5fe0c80",  // long
      "67e55044x10b1-426f-9247-bb680e5fe0c8",   // wrong separator
      "67e5504-410b1-426f-9247-bb680e5fe0c8",   // wrong grouping
      "67e55044-10b1-426f-9247-bb680e5fe0cg",   // not hex
      "{67e5504410b1426f9247bb680e5fe0c8}",     // braces need hyphens
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",  // unbalanced
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
      "+7e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* b : bad) {
    auto u = Uuid::parse(b);
    EXPECT_FALSE(u) << b;
    if (!u) {
      EXPECT_EQ(u.error().kind(), ErrorKind::invalid_input);
    }
  }
}

TEST(Uuid, GeneratesVersionsAndVariant) {
  for (int i = 0; i < 64; ++i) {
    Uuid v4 = Uuid::new_v4();
    Uuid v7 = Uuid::new_v7();
    EXPECT_EQ(v4.version(), 4);
    EXPECT_EQ(v7.version(), 7);
    // The mask 0xc0 keeps the top two bits of byte 8, which must be 10 in binary, hence 0x80.
    EXPECT_EQ(v4.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(v7.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(*Uuid::parse(v4.to_string()), v4);
    EXPECT_EQ(*Uuid::parse(v7.to_string()), v7);
  }
  EXPECT_NE(Uuid::new_v4(), Uuid::new_v4());
}

TEST(Uuid, V7CarriesTimeAndSortsInCreationOrder) {
  Uuid at = Uuid::v7_at(0x0123456789ab);
  // The 48-bit time fills the first twelve hex digits; with the hyphen after the eighth, that
  // makes the 13 characters compared.
  EXPECT_EQ(at.to_string().substr(0, 13), "01234567-89ab");
  // Many ids within the same millisecond still come out strictly ascending.
  Uuid prev = Uuid::new_v7();
  for (int i = 0; i < 10000; ++i) {
    Uuid next = Uuid::new_v7();
    // Comparing neighbours is enough, since ascending order carries over from pair to pair.
    ASSERT_LT(prev, next) << prev.to_string() << " " << next.to_string();
    prev = next;
  }
}

}  // namespace
}  // namespace vorsa
