/*
 * Reads environment overrides in seam builds; the numeric form goes through test_seam, so both
 * give none elsewhere.
 */
#include "lib/base/test_seams.hpp"

#include <cstdlib>

#include "lib/base/integer.hpp"

namespace vorsa {

std::optional<std::string_view> test_seam(const char* variable) {
#if defined(VORSA_TEST_SEAMS) && VORSA_TEST_SEAMS
  const char* v = std::getenv(variable);
  // The view points into the environment itself, so changing the variable may invalidate it.
  if (v && *v) return std::string_view(v);
#else
  (void)variable;
#endif
  return std::nullopt;
}

std::optional<uint64_t> test_seam_number(const char* variable, uint64_t max) {
  const auto v = test_seam(variable);
  if (!v) return std::nullopt;
  auto n = parse_u64(*v);
  if (!n || *n == 0 || *n > max) return std::nullopt;
  return *n;
}

}  // namespace vorsa
