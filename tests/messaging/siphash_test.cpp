#include "messaging/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorsa {
namespace {

std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The reference vectors of SipHash-2-4 published with the algorithm: key
// 00 01 .. 0f, message 00 01 .. (n-1), the 64-bit result read little-endian.
TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const std::vector<std::pair<size_t, uint64_t>> vectors{
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},  {3, 0x85676696d7fb7e2dULL},
      {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL}, {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {9, 0x9e0082df0ba9e4b0ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& [len, expected] : vectors) {
    EXPECT_EQ(siphash(key, counting_bytes(len), kSipHash24), expected) << "length " << len;
  }
}

// SipHash-1-3 with the zero key, as the older mailbox layout uses it.
// Values computed independently (CPython's bytes hash with a zero secret).
TEST(SipHash, MatchesPrecomputedSipHash13Values) {
  const std::array<uint8_t, 16> zero{};
  const std::vector<std::pair<std::string, uint64_t>> cases{
      {"\xff", 0x30406ea523c53defULL},
      {"abcdefg\xff", 0x2295ef44bd078ae9ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
      {counting_bytes(64), 0x75e05fd5bbc870c6ULL},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(siphash(zero, message, kSipHash13), expected) << message.size() << " bytes";
  }
}

}  // namespace
}  // namespace vorsa
