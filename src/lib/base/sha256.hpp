// SHA-256 (nettle's), as a copyable, resumable state.
//
// The history writer keeps the digest state of a bank's committed payload so
// that an append extends the data checksum without rereading the bank; the
// state must therefore be copyable (a flush works on a copy and keeps it only
// once the commit is published) and readable without being finalised.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorsa {

class Sha256 {
 public:
  Sha256();

  void update(std::string_view bytes);
  // The digest of everything fed so far; the state itself stays open.
  std::array<uint8_t, 32> digest() const;
  // 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  // A plain C struct: copying it copies the state.
  sha256_ctx ctx_;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vorsa
