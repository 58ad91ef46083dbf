/*
 * Keeps the newest bytes in circular storage, where head_ and size_ mark a live stretch that may
 * wrap past the end. Appending grows the storage, moves head_ over what is dropped, then copies
 * in. Reads split at the same wrap point.
 */
#include "lib/history/byte_ring.hpp"

#include <algorithm>
#include <cstring>

namespace vorsa {

void ByteRing::reserve_for(size_t needed) {
  if (needed <= buf_.size()) return;
  size_t cap = std::min(bound_, std::max(needed, buf_.size() * 2));
  std::vector<char> grown(cap);
  if (size_ != 0) {
    const auto [first, second] = pieces_last(size_);
    std::memcpy(grown.data(), first.data(), first.size());
    std::memcpy(grown.data() + first.size(), second.data(), second.size());
  }
  buf_.swap(grown);
  head_ = 0;
}

void ByteRing::append(std::string_view bytes) {
  // Past this return the storage gets at least one byte, so the modulo below cannot divide by
  // zero.
  if (bound_ == 0 || bytes.empty()) return;
  if (bytes.size() >= bound_) {
    bytes = bytes.substr(bytes.size() - bound_);
    clear();
  }
  reserve_for(std::min(bound_, size_ + bytes.size()));
  // Drop from the front what the new bytes push out.
  size_t keep = std::min(size_, bound_ - bytes.size());
  // With a bound and storage of 8, head_ at 0 and 6 bytes held, appending 4 keeps 4 and moves
  // head_ to 2; writing starts at 6, so two bytes go there and two wrap to index 0.
  head_ = (head_ + (size_ - keep)) % buf_.size();
  size_ = keep;
  size_t tail = (head_ + size_) % buf_.size();
  size_t first = std::min(bytes.size(), buf_.size() - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

std::array<std::string_view, 2> ByteRing::pieces_last(size_t n) const {
  n = std::min(n, size_);
  if (n == 0) return {};
  size_t start = (head_ + size_ - n) % buf_.size();
  size_t first = std::min(n, buf_.size() - start);
  return {std::string_view(buf_.data() + start, first), std::string_view(buf_.data(), n - first)};
}

std::string ByteRing::last(size_t n) const {
  const auto [first, second] = pieces_last(n);
  std::string out;
  out.reserve(first.size() + second.size());
  out.append(first).append(second);
  return out;
}

}  // namespace vorsa
