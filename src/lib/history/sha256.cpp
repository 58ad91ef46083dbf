/*
 * Implements a streaming SHA-256 value on top of an OpenSSL digest context that each object owns.
 * Copies duplicate the running state, while moves only hand the pointer over. One-shot hashing
 * goes through the same update and hex path.
 */
#include "lib/history/sha256.hpp"

#include <cstdlib>
#include <utility>

namespace vorsa {

namespace {
// OpenSSL fails these calls only when it is out of memory or misconfigured;
// there is no meaningful way to go on hashing, so stop at once.
void check(int rc) {
  if (rc != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

Sha256::Sha256(const Sha256& o) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  check(EVP_MD_CTX_copy_ex(ctx_, o.ctx_));
}

Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) check(EVP_MD_CTX_copy_ex(ctx_, o.ctx_));
  return *this;
}

Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

// Swapping leaves the old context with the source object, whose destructor frees it.
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

std::array<uint8_t, 32> Sha256::digest() const {
  // Finalising ends a context, so it is done on a copy and this object can still be updated.
  Sha256 copy(*this);
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  check(EVP_DigestFinal_ex(copy.ctx_, out.data(), &len));
  return out;
}

std::string Sha256::hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t c : digest()) {
    // High nibble first: 0xa7 becomes "a7".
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
