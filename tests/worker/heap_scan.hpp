// Looks for bytes in the process heap, live or freed: a check that secret
// bytes were wiped before their memory was released. Only the main arena
// ([heap]) is read; under AddressSanitizer, whose allocations live
// elsewhere, nothing is found.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vorsa::test {

__attribute__((no_sanitize("address"))) inline bool heap_holds(std::string_view needle) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps)) {
    if (!std::strstr(line, "[heap]")) continue;
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx", &begin, &end) != 2) continue;
    // Byte by byte through volatile: freed memory is what is looked at.
    const volatile char* p = reinterpret_cast<const volatile char*>(begin);
    for (unsigned long i = begin; !found && i + needle.size() <= end; ++i, ++p) {
      size_t k = 0;
      while (k < needle.size() && p[k] == needle[k]) ++k;
      found = k == needle.size();
    }
  }
  std::fclose(maps);
  return found;
}

// A lower-case marker, different on every call, made without touching the
// heap.
template <size_t N>
void random_marker(char (&out)[N]) {
  static std::atomic<uint64_t> calls{0};
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (++calls * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i + 1 < N; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<char>('a' + (seed >> 33) % 26);
  }
  out[N - 1] = '\0';
}

}  // namespace vorsa::test
