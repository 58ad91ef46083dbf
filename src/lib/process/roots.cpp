/*
 * Builds the program's roots from the struct's defaults, replacing a root only when its test
 * variable yields a value.
 */
#include "lib/process/roots.hpp"

#include <string_view>

#include "lib/base/test_seams.hpp"

namespace vorsa {

ProcessRoots program_process_roots() {
  ProcessRoots roots;
  if (auto v = test_seam("VORSA_TEST_CGROUP_ROOT")) roots.cgroup_root = *v;
  if (auto v = test_seam("VORSA_TEST_HELPER_DIRS")) {
    roots.helper_dirs.clear();
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) roots.helper_dirs.emplace_back(part);
      // After the last entry, npos + 1 would wrap to 0 and repeat it forever.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return roots;
}

}  // namespace vorsa
