// The escape or control sequence the parser is collecting: its private
// marker, intermediate bytes and parameters. The parameter list is bounded
// and every value saturates, whatever the input.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorsa {

struct Sequence {
  static constexpr size_t kMaxParams = 32;
  static constexpr uint32_t kMaxParamValue = 65535;

  uint8_t marker = 0;         // private marker byte of a CSI, or 0
  uint8_t intermediate = 0;   // the first intermediate byte, or 0
  uint8_t intermediates = 0;  // how many
  std::array<uint32_t, kMaxParams> params = {};
  uint32_t sub_mask = 0;  // bit i: params[i] followed a ':'
  uint8_t count = 0;      // parameters seen, capped at kMaxParams
  bool started = false;   // a digit of the last parameter was seen

  [[gnu::always_inline]] void clear() {
    marker = intermediate = intermediates = 0;
    count = 0;
    started = false;
    sub_mask = 0;
  }

  void collect(uint8_t b) {
    if (intermediates == 0) intermediate = b;
    if (intermediates < 255) ++intermediates;
  }

  // Parameters beyond kMaxParams are counted once (count stops at
  // kMaxParams + 1) and dropped; values saturate at kMaxParamValue.
  [[gnu::always_inline]] void digit(uint8_t b) {
    if (!started) {
      started = true;
      if (count < kMaxParams) params[count] = 0;
      if (count <= kMaxParams) ++count;
    }
    if (count <= kMaxParams) {
      uint32_t& v = params[count - 1];
      v = std::min<uint32_t>(v * 10 + (b - '0'), kMaxParamValue);
    }
  }

  [[gnu::always_inline]] void separator(uint8_t b) {
    if (!started) {
      if (count < kMaxParams) params[count] = 0;
      if (count <= kMaxParams) ++count;
    }
    started = false;
    // The parameter that follows a ':' is a subparameter.
    if (b == ':' && count < kMaxParams) sub_mask |= uint32_t{1} << count;
  }

  // A trailing separator leaves one more, empty, parameter.
  void finish() {
    if (count > 0 && !started && count < kMaxParams) params[count++] = 0;
    if (count > kMaxParams) count = kMaxParams;
  }

  // Parameter i, or the fallback when it is absent or 0.
  uint32_t param(size_t i, uint32_t fallback) const { return i < count && params[i] != 0 ? params[i] : fallback; }
  uint32_t count_param(size_t i) const { return param(i, 1); }
  bool is_sub(size_t i) const { return i < count && (sub_mask >> i & 1u); }
};

}  // namespace vorsa
