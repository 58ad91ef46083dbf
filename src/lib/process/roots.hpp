// Where the containment code meets the system: the cgroup-v2 root, the
// directories trusted to hold the systemd helpers, and whether a cgroup is
// killed through "cgroup.kill".
//
// A program builds one ProcessRoots in its main and hands it down to
// everything that creates, validates or empties a cgroup or looks for a
// helper; nothing reads a global. Tests build their own value (a private
// cgroup-v2 mount, fake helpers, "cgroup.kill" off to reach the pidfd
// path). Only a test build (VORSA_TEST_SEAMS) lets the environment move the
// roots of a program, so that end-to-end tests can point the real programs
// at the test mount and helpers: VORSA_TEST_CGROUP_ROOT and
// VORSA_TEST_HELPER_DIRS (":"-separated, empty entries skipped). A release
// build never reads either variable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorsa {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view kTrustedHelperDirs[] = {"/usr/bin", "/bin", "/usr/local/bin",
                                                          "/run/current-system/sw/bin"};

struct ProcessRoots {
  std::string cgroup_root = std::string(kCgroupRoot);
  // Searched in this order.
  std::vector<std::string> helper_dirs = {std::begin(kTrustedHelperDirs), std::end(kTrustedHelperDirs)};
  // False: members are killed through pidfds even where the kernel has
  // "cgroup.kill", as on a kernel without it.
  bool cgroup_kill = true;
};

// The roots of this program: the system's, moved by the two variables in a
// test build.
ProcessRoots program_process_roots();

}  // namespace vorsa
