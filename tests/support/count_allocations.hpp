// Counts every operator new of the program that includes this header: for
// tests that check a path allocates nothing. It replaces the global
// operator new and delete (every form that malloc serves, so that a block
// is always freed by the allocator that made it), so exactly one file of a
// test program may include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/sanitizers.hpp"

// ThreadSanitizer's runtime defines operator new itself and cannot share
// it: under it nothing is counted and the tests that count skip.
#define VORSA_COUNTS_ALLOCATIONS (!VORSA_TEST_TSAN)

namespace vorsa::test {
inline constexpr bool kCountsAllocations = VORSA_COUNTS_ALLOCATIONS;
inline std::atomic<size_t> g_allocations{0};
// Allocations so far.
inline size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

inline void* counted_malloc(size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace vorsa::test

#if VORSA_COUNTS_ALLOCATIONS
// Never inlined: inlined into code that the optimiser sees give the block
// back to the other half, malloc() or free() would read as a mismatched
// pair (a batch of sources compiled together sees these definitions).
[[gnu::noinline]] void* operator new(size_t n) {
  if (void* p = vorsa::test::counted_malloc(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) {
  if (void* p = vorsa::test::counted_malloc(n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return vorsa::test::counted_malloc(n);
}
[[gnu::noinline]] void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return vorsa::test::counted_malloc(n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
