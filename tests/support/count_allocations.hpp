// Counts every operator new of the program that includes this header: for
// tests that check a path allocates nothing. It replaces the global
// operator new and delete, so exactly one file of a test program may
// include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorsa::test {
inline std::atomic<size_t> g_allocations{0};
// Allocations so far.
inline size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace vorsa::test

void* operator new(size_t n) {
  vorsa::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
