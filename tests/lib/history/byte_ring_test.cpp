#include "lib/history/byte_ring.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vorsa {
namespace {

// Against a plain string that keeps the last `bound` bytes: appends of every
// size around the bound, reads of every kind, and the two pieces of a read
// that wraps.
TEST(ByteRing, MatchesAStringKeepingTheLastBoundBytes) {
  for (size_t bound : {0u, 1u, 7u, 64u}) {
    ByteRing ring(bound);
    std::string model;
    std::mt19937 rng(static_cast<unsigned>(bound) + 1);
    char next = 'a';
    for (int step = 0; step < 400; ++step) {
      std::string bytes(rng() % (bound + 3), '\0');
      for (char& c : bytes) c = next = static_cast<char>(next == 'z' ? 'a' : next + 1);
      ring.append(bytes);
      model += bytes;
      if (model.size() > bound) model.erase(0, model.size() - bound);
      ASSERT_EQ(ring.size(), model.size());
      const size_t n = rng() % (bound + 2);
      const std::string want = model.substr(model.size() - std::min(n, model.size()));
      const auto pieces = ring.pieces_last(n);
      ASSERT_EQ(std::string(pieces[0]) + std::string(pieces[1]), want) << "bound " << bound << " step " << step;
      ASSERT_TRUE(pieces[1].empty() || !pieces[0].empty());
      if (step % 2 == 0) {
        ASSERT_EQ(ring.last(n), want) << "bound " << bound << " step " << step;
      } else {
        ASSERT_EQ(ring.contents(), model) << "bound " << bound << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace vorsa
