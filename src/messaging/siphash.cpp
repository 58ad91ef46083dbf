/*
 * Folds a message, eight bytes at a time, into four 64-bit words seeded from the key, then mixes
 * them and XORs them into one result.
 */
#include "messaging/siphash.hpp"

#include <bit>

namespace vorsa {

namespace {

// Built by shifts, so neither the host's byte order nor alignment matters: bytes 01 02 and six
// zeros give 0x0201.
uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The block enters v3 before the rounds and v0 after them; both XORs are part of the algorithm.
  void compress(uint64_t m, int rounds) {
    v3 ^= m;
    for (int r = 0; r < rounds; ++r) round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash(const std::array<uint8_t, 16>& key, std::string_view message, SipHashRounds rounds) {
  const uint64_t k0 = load_le64(key.data());
  const uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const size_t n = message.size();
  const size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) s.compress(load_le64(p + i), rounds.compression);
  // The last block: the remaining bytes, little-endian, with the length's
  // low byte on top.
  uint64_t last = uint64_t{n & 0xff} << 56;
  // For 11 bytes, three remain and fill bits 0 to 23, below the length 11 in the top byte. A
  // multiple of 8, zero included, leaves a block holding the length alone.
  for (size_t i = full; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
  s.compress(last, rounds.compression);
  // Separates finalisation from the compression of one more block.
  s.v2 ^= 0xff;
  for (int r = 0; r < rounds.finalization; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vorsa
