// A copyable, resumable SHA-256 state.
//
// The history writer keeps the digest state of a bank's committed payload so
// that an append extends the data checksum without rereading the bank; the
// state must therefore be copyable (a flush works on a copy and keeps it only
// once the commit is published) and readable without being finalised.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorsa {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& o);
  Sha256& operator=(const Sha256& o);
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything fed so far; the state itself stays open.
  std::array<uint8_t, 32> digest() const;
  std::string hex() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};


// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorsa
