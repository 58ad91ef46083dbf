// Identity of the cgroup-v2 hierarchy, and validation of a recorded cgroup.
//
// A session's cgroup outlives the process that created it: its path and the
// CgroupIdentity taken at creation are kept in the session record, and other
// processes act on it later. Before anything is read from or signalled in a
// recorded cgroup we prove two things: that the hierarchy seen now is the one
// the cgroup was recorded in (same boot, cgroup and mount namespaces, same
// cgroup-v2 mount at the root), and that the recorded path is the session's
// own scope directory "vorsa-workload-<id>.scope" below the root and nothing
// else (no "..", no symbolic link leading out). A cgroup that cannot be
// proved to be the session's own is never touched.
//
// The root is the one of the caller's ProcessRoots (roots.hpp):
// "/sys/fs/cgroup" unless a test moved it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/roots.hpp"
#include "lib/session/session_record.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

inline constexpr uint64_t kCgroup2SuperMagic = 0x63677270;

// "vorsa-workload-<id>" and "vorsa-workload-<id>.scope".
std::string cgroup_unit_name(const Uuid& id);
std::string cgroup_scope_name(const Uuid& id);

// The identity of this process's mount namespace: of the file
// /proc/self/ns/mnt (followed as a link).
Result<FileIdentity> mount_namespace_identity();

// The "mnt_id:" of /proc/self/fdinfo/<fd>.
Result<uint64_t> mount_id_for_file(int fd);

// Success when `path` lies on a cgroup-v2 file system.
Status ensure_cgroup2_filesystem(const std::string& path);

// The identity of the hierarchy this process sees now at the cgroup root.
Result<CgroupIdentity> current_cgroup_identity(const ProcessRoots& roots);

// The current identity when it equals the recorded one; a missing recorded
// identity is refused (an old record gives no proof at all).
Result<CgroupIdentity> verify_recorded_cgroup_identity(const ProcessRoots& roots,
                                                       const std::optional<CgroupIdentity>& recorded);

// The canonical directory of the session's recorded cgroup, or none when it
// no longer exists. Refuses a path that is not the session's own scope, one
// that escapes the root through a link, or one on another mount.
Result<std::optional<std::string>> validate_recorded_cgroup(const ProcessRoots& roots, const Uuid& id,
                                                            const std::string& path,
                                                            const std::optional<CgroupIdentity>& recorded);
// The same checks; a cgroup that no longer exists passes.
Status validate_recorded_cgroup_locator(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                                        const std::optional<CgroupIdentity>& recorded);

}  // namespace vorsa
