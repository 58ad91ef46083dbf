/*
 * Feeds bytes into one nettle context and reads digests from a copy of it, so update may go on
 * after digest or hex.
 */
#include "lib/base/sha256.hpp"

#include "lib/base/ascii.hpp"

namespace vorsa {

Sha256::Sha256() { sha256_init(&ctx_); }

void Sha256::update(std::string_view bytes) {
  // An empty view may hold a null pointer; skipping it leaves the digest unchanged.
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
  const std::array<uint8_t, 32> d = digest();
  return hex_of({reinterpret_cast<const char*>(d.data()), d.size()});
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return state.hex();
}

}  // namespace vorsa
