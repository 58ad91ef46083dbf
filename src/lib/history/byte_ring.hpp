// A bounded byte buffer: appends at the end, drops the oldest bytes beyond
// its bound, and hands out its last bytes as a copy or as views of its
// storage. Storage grows on demand up to the bound, so a quiet session does
// not hold its full bound in memory.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorsa {

class ByteRing {
 public:
  explicit ByteRing(size_t bound = 0) : bound_(bound) {}

  size_t bound() const { return bound_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends `bytes`, then drops bytes from the front until at most bound()
  // remain (only the last bound() bytes of a large slice are copied).
  void append(std::string_view bytes);
  void clear() { head_ = size_ = 0; }
  std::string last(size_t n) const;
  std::string contents() const { return last(size_); }
  // The last min(n, size()) bytes as at most two views, in stream order and
  // without moving or copying them: the second is empty unless they wrap
  // around the end of the storage. Valid until the next change.
  std::array<std::string_view, 2> pieces_last(size_t n) const;

 private:
  void reserve_for(size_t needed);

  size_t bound_;
  std::vector<char> buf_;
  size_t head_ = 0;  // index of the oldest byte in buf_
  size_t size_ = 0;
};

}  // namespace vorsa
