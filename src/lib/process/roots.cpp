#include "lib/process/roots.hpp"

#include <cstdlib>

namespace vorsa {

ProcessRoots program_process_roots() {
  ProcessRoots roots;
#if defined(VORSA_TEST_SEAMS) && VORSA_TEST_SEAMS
  if (const char* v = ::getenv("VORSA_TEST_CGROUP_ROOT"); v && *v) roots.cgroup_root = v;
  if (const char* v = ::getenv("VORSA_TEST_HELPER_DIRS"); v && *v) {
    roots.helper_dirs.clear();
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view part = rest.substr(0, colon);
      if (!part.empty()) roots.helper_dirs.emplace_back(part);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
#endif
  return roots;
}

}  // namespace vorsa
