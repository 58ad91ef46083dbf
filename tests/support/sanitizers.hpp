// Which sanitizer the test program was built with, under g++ (which
// defines __SANITIZE_*__) and clang (which answers __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VORSA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORSA_TEST_ASAN 1
#endif
#endif
#ifndef VORSA_TEST_ASAN
#define VORSA_TEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VORSA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORSA_TEST_TSAN 1
#endif
#endif
#ifndef VORSA_TEST_TSAN
#define VORSA_TEST_TSAN 0
#endif

namespace vorsa::test {
inline constexpr bool kAddressSanitizer = VORSA_TEST_ASAN;
inline constexpr bool kThreadSanitizer = VORSA_TEST_TSAN;
}  // namespace vorsa::test
