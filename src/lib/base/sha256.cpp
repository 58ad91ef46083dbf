#include "lib/base/sha256.hpp"

namespace vorsa {

Sha256::Sha256() { sha256_init(&ctx_); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) sha256_update(&ctx_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

std::array<uint8_t, 32> Sha256::digest() const {
  // Finishing resets the context it is given, so finish a copy.
  sha256_ctx copy = ctx_;
  std::array<uint8_t, 32> out{};
  sha256_digest(&copy, out.size(), out.data());
  return out;
}

std::string Sha256::hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t c : digest()) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return state.hex();
}

}  // namespace vorsa
