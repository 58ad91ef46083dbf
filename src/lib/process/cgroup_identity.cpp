/*
 * Takes a fresh snapshot of the cgroup hierarchy (boot id, namespaces, root device, inode and
 * mount id) and proves a recorded scope path against it. validate_recorded_cgroup first calls
 * verify_recorded_cgroup_identity, which compares the snapshot from current_cgroup_identity with
 * the recorded one. Only after that match are the path's text, its resolved form and the directory
 * itself checked, in that order. Nothing is cached, so an answer describes the moment of the call.
 */
#include "lib/process/cgroup_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/ascii.hpp"
#include "lib/base/integer.hpp"
#include "lib/base/path.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {

// realpath(3); the plain OS error on failure.
Result<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // errno is read at once, before another call can overwrite it. validate_recorded_cgroup tests
  // this error with error_is_not_found.
  if (!resolved) return Error::os(errno);
  // With a null second argument realpath allocates the buffer itself, so it is copied and then
  // freed here.
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

// validate_recorded_cgroup compares recorded paths with the name built from this text, so changing
// the format makes paths recorded under the old one fail.
std::string cgroup_unit_name(const Uuid& id) { return cat("vorsa-workload-", id.to_string()); }
std::string cgroup_scope_name(const Uuid& id) { return cat(cgroup_unit_name(id), ".scope"); }

Result<FileIdentity> mount_namespace_identity() {
  auto st = TRY(stat_path("/proc/self/ns/mnt").context("inspect mount namespace"));
  return file_identity(st);
}

Result<uint64_t> mount_id_for_file(int fd) {
  // "self" is the calling process, so the descriptor must be open in this process during the call.
  std::string path = cat("/proc/self/fdinfo/", fd);
  std::string text = TRY(read_text_file(path).context(cat("read ", path)));
  for (std::string_view line : text_lines(text)) {
    if (line.size() >= 7 && line.substr(0, 7) == "mnt_id:") {
      // The prefix is 7 characters long: "mnt_id:", a tab and "29" leave the tab and "29", which
      // trim and parse to 29.
      return parse_u64(trim_ascii_whitespace(line.substr(7))).context(cat("parse mount identity from ", path));
    }
  }
  return Error(cat(path, " has no mount identity"));
}

Status ensure_cgroup2_filesystem(const std::string& path) {
  // c_str() ends at the first nul, so statfs would look at a shorter path than the one given:
  // "/a", nul, "/b" would be judged as "/a".
  if (path.find('\0') != std::string::npos) {
    return Error("path contains an interior nul byte", ErrorKind::invalid_input)
        .context(cat("encode cgroup path ", path));
  }
  struct statfs fs;
  int rc;
  do {
    rc = ::statfs(path.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::os(errno).context(cat("inspect filesystem for ", path));
  if (static_cast<uint64_t>(fs.f_type) != kCgroup2SuperMagic) {
    return Error(cat(path, " is not on a cgroup-v2 filesystem"));
  }
  return ok();
}

Result<CgroupIdentity> current_cgroup_identity(const ProcessRoots& roots) {
  const std::string& root = roots.cgroup_root;
  // The descriptor is held to the end so that the mount id below names the
  // very mount whose device and inode we took.
  UniqueFd fd = TRY(open_file(root, O_RDONLY).context("open cgroup-v2 root"));
  const struct stat st = TRY(stat_fd(fd.get()).context("inspect cgroup-v2 root"));
  if (!S_ISDIR(st.st_mode)) return Error(cat(root, " is not a directory"));
  CgroupIdentity id;
  id.cgroup_root_device = st.st_dev;
  id.cgroup_root_inode = st.st_ino;
  TRY(ensure_cgroup2_filesystem(root));
  std::string controllers = cat(root, "/cgroup.controllers");
  auto cst = TRY(stat_path(controllers).context(cat("inspect ", controllers)));
  if (!S_ISREG(cst.st_mode)) return Error(cat(controllers, " is not a cgroup-v2 controllers file"));
  // Processes in the same namespace see the same device and inode on this file, so the pair serves
  // as the namespace's identity.
  auto ns = TRY(stat_path("/proc/self/ns/cgroup").context("inspect cgroup namespace"));
  id.cgroup_namespace_device = ns.st_dev;
  id.cgroup_namespace_inode = ns.st_ino;
  auto mnt = TRY(mount_namespace_identity());
  id.mount_namespace_device = mnt.device;
  id.mount_namespace_inode = mnt.inode;
  // Device, inode and mount numbers can repeat after a restart; the boot id keeps a record from an
  // earlier boot from matching by chance.
  id.boot_id = TRY(linux_boot_id());
  id.cgroup_mount_id = TRY(mount_id_for_file(fd.get()));
  return id;
}

Result<CgroupIdentity> verify_recorded_cgroup_identity(const ProcessRoots& roots,
                                                       const std::optional<CgroupIdentity>& recorded) {
  if (!recorded) {
    return Error("recorded cgroup has no boot/namespace/mount identity; refusing legacy destructive recovery",
                 ErrorKind::untrusted);
  }
  CgroupIdentity current = TRY(current_cgroup_identity(roots));
  // A mismatch is final and does not tell which part differed; the fresh identity is handed back
  // only when it equals the recorded one.
  if (!(current == *recorded)) {
    return Error(
        "recorded cgroup identity does not match the current boot, cgroup namespace, mount namespace, or "
        "cgroup-v2 root",
        ErrorKind::untrusted);
  }
  return current;
}

Result<std::optional<std::string>> validate_recorded_cgroup(const ProcessRoots& roots, const Uuid& id,
                                                            const std::string& path,
                                                            const std::optional<CgroupIdentity>& recorded) {
  CgroupIdentity identity = TRY(verify_recorded_cgroup_identity(roots, recorded));
  const std::string& root = roots.cgroup_root;
  const std::string expected = cgroup_scope_name(id);

  // Lexical checks first: nothing that is not the session's own scope path
  // is ever resolved.
  bool has_parent_dir = false;
  for (const auto& c : path_components(path)) {
    if (c.kind == PathComponentKind::parent_dir) has_parent_dir = true;
  }
  auto name = path_file_name(path);
  // The scope may lie at any depth below the root: with root "/sys/fs/cgroup",
  // "/sys/fs/cgroup/a/vorsa-workload-<id>.scope" passes.
  // "/sys/fs/cgroup/../x/vorsa-workload-<id>.scope" has the right start and the right name, so it
  // takes the ".." test to refuse it.
  if (!path_is_absolute(path) || !path_starts_with(path, root) || !name || *name != expected || has_parent_dir) {
    return Error(cat("untrusted recorded cgroup locator for session ", id.to_string(), ": ", path),
                 ErrorKind::untrusted);
  }

  auto canonical = canonical_path(path);
  if (!canonical) {
    // Only this failed lookup yields the empty result. A directory that vanishes after it was
    // resolved makes the stat below return an error instead.
    if (error_is_not_found(canonical.error())) return std::optional<std::string>();
    return std::move(canonical).error().context(cat("resolve recorded cgroup ", path));
  }
  // The root may itself be reached through a link, so both sides are resolved before they are
  // compared.
  std::string canonical_root = TRY(canonical_path(root).context("resolve cgroup v2 root"));
  auto canonical_name = path_file_name(*canonical);
  // The name is tested again because a link with the right name may point to another scope that
  // also lies below the root.
  if (!path_starts_with(*canonical, canonical_root) || path_equal(*canonical, canonical_root) || !canonical_name ||
      *canonical_name != expected) {
    return Error(cat("recorded cgroup for session ", id.to_string(), " escaped the cgroup root: ", *canonical),
                 ErrorKind::untrusted);
  }
  auto st = TRY(stat_path(*canonical));
  if (!S_ISDIR(st.st_mode)) return Error(cat("recorded cgroup is not a directory: ", *canonical));
  TRY(ensure_cgroup2_filesystem(*canonical));
  // The file system type alone would accept another cgroup-v2 file system mounted below the root,
  // so the device must equal the one just taken from the root.
  if (uint64_t{st.st_dev} != identity.cgroup_root_device) {
    return Error(cat("recorded cgroup ", *canonical, " is on a different cgroup-v2 mount"), ErrorKind::untrusted);
  }
  std::string procs = cat(*canonical, "/cgroup.procs");
  auto pst = TRY(stat_path(procs).context(cat("inspect ", procs)));
  if (!S_ISREG(pst.st_mode)) return Error(cat(procs, " is not a cgroup member file"));
  return std::optional<std::string>(std::move(canonical).value());
}

// The path is dropped here, so a caller that must tell a live cgroup from a vanished one needs
// validate_recorded_cgroup.
Status validate_recorded_cgroup_locator(const ProcessRoots& roots, const Uuid& id, const std::string& path,
                                        const std::optional<CgroupIdentity>& recorded) {
  TRY(validate_recorded_cgroup(roots, id, path, recorded));
  return ok();
}

}  // namespace vorsa
