// SipHash, a keyed 64-bit hash, with the number of compression and
// finalisation rounds as parameters: SipHash-2-4 is the published
// reference, SipHash-1-3 is what names mailboxes of the older layout.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorsa {

struct SipHashRounds {
  int compression;   // rounds per 8-byte block
  int finalization;  // rounds after the last block
};

inline constexpr SipHashRounds kSipHash24{2, 4};
inline constexpr SipHashRounds kSipHash13{1, 3};

// The hash of `message` under the 16-byte `key` (two little-endian 64-bit
// halves). The message length, modulo 256, is folded into the last block.
uint64_t siphash(const std::array<uint8_t, 16>& key, std::string_view message, SipHashRounds rounds);

}  // namespace vorsa
