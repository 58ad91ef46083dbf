// The byte search of the emulator's hot path (runs of printable ASCII),
// 16 bytes at a time where the machine has SSE2 (every x86-64), byte by
// byte elsewhere.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorsa::screen_scan {

// The end of the run of printable ASCII (0x20 to 0x7e) starting at p.
inline const uint8_t* end_of_printable(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80 and above are negative, so not printable.
    const __m128i ok = _mm_andnot_si128(_mm_cmpeq_epi8(v, del), _mm_cmpgt_epi8(v, below));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffffu;
    if (bad != 0) return p + __builtin_ctz(bad);
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x7f) ++p;
  return p;
}

}  // namespace vorsa::screen_scan
