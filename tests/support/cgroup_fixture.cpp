#include "support/cgroup_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/base/ascii.hpp"
#include "lib/base/uuid.hpp"
#include "lib/process/cgroup_identity.hpp"
#include "lib/process/cgroup_members.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
#include "support/sandbox.hpp"

#ifndef VORSA_SOURCE_DIR
#error "VORSA_SOURCE_DIR must name the source tree (the fake helpers live there)"
#endif

namespace vorsa::test {

namespace {

// Unlike test::write_file, a failure is the caller's to judge: cgroup.kill may be missing.
bool try_write_file(const std::string& path, std::string_view text) {
  // cgroupfs refuses to create files, so O_CREAT cannot hide a missing cgroup.kill there. On an
  // ordinary file system it makes the file or replaces its contents.
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return fd && write_all(fd->get(), text);
}

// A directory that cannot be opened gives an empty list, so callers treat one that has vanished as
// having no children.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
    out.push_back(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

// Removes a cgroup and everything below it, deepest first.
void remove_cgroup_tree(const std::string& dir) {
  for (const auto& sub : subdirectories(dir)) remove_cgroup_tree(sub);
  // The kernel refuses rmdir while a cgroup has live members or child cgroups, hence children
  // first; the control files need no unlinking. ENOENT means it is already gone.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "test cgroup %s not removed: %s\n", dir.c_str(), std::strerror(errno));
  }
}

}  // namespace

std::optional<std::string> cgroup_tests_unavailable() {
  if (::geteuid() != 0) return std::string("cgroup tests need root");
  struct statfs fs;
  // An ordinary directory or a v1 hierarchy would also answer statfs, so the file system type has
  // to match too.
  if (::statfs(kTestCgroupMount, &fs) != 0 || static_cast<uint64_t>(fs.f_type) != kCgroup2SuperMagic) {
    return cat(kTestCgroupMount, " is not a cgroup-v2 mount on this machine");
  }
  return std::nullopt;
}

std::optional<std::string> program_cgroup_tests_unavailable() {
#if defined(VORSA_TEST_SEAMS) && VORSA_TEST_SEAMS
  return cgroup_tests_unavailable();
#else
  return std::string("the programs of this build ignore VORSA_TEST_CGROUP_ROOT (configure with -DVORSA_TEST_SEAMS=ON)");
#endif
}

TestCgroup::TestCgroup() {
  // The random part keeps test runs at the same time apart. Unlike make_child, an existing
  // directory counts as a failure here.
  path_ = cat(kTestCgroupMount, "/vorsa-test-", Uuid::new_v4().simple());
  if (::mkdir(path_.c_str(), 0755) != 0) {
    std::perror(("mkdir " + path_).c_str());
    std::abort();
  }
}

TestCgroup::~TestCgroup() {
  // cgroup.kill of the parent reaches every member of the whole subtree.
  if (!try_write_file(path_ + "/cgroup.kill", "1")) {
    // Without cgroup.kill: kill what is listed, level by level, through
    // pidfds of processes still listed once pinned (a bare pid may already
    // name another test's process).
    std::vector<std::string> dirs{path_};
    // The list grows while it is walked, so this goes by index: push_back may move the elements.
    // With children a and b, and c below a, the order is path_, a, b, a/c.
    for (size_t i = 0; i < dirs.size(); ++i) {
      for (const auto& sub : subdirectories(dirs[i])) dirs.push_back(sub);
      (void)signal_cgroup_path_until(dirs[i], SIGKILL, Deadline::after(std::chrono::seconds(5)));
    }
  }
  // Killed processes take a moment to exit, and rmdir fails until they have. The populated value
  // covers descendants, so asking the top directory is enough. After ten seconds removal is tried
  // regardless.
  wait_until([&] { return !cgroup_populated(path_); }, std::chrono::seconds(10));
  remove_cgroup_tree(path_);
}

std::string TestCgroup::relative() const { return path_.substr(std::strlen(kTestCgroupMount)); }

std::string TestCgroup::make_child(const std::string& name) const {
  std::string dir = path_ + "/" + name;
  // An existing directory is accepted, so asking twice for one name returns the same path.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(("mkdir " + dir).c_str());
    std::abort();
  }
  return dir;
}

bool move_to_cgroup(pid_t pid, const std::string& dir) {
  // Writing a pid to cgroup.procs moves the whole process with its threads; a refusal by the
  // kernel shows up as a failed write.
  auto fd = open_file(dir + "/cgroup.procs", O_WRONLY);
  return fd && write_all(fd->get(), std::to_string(pid));
}

bool cgroup_populated(const std::string& dir) {
  auto text = read_text_file(dir + "/cgroup.events");
  if (!text) return false;
  // Each line is a key and a value: "populated 1" gives true, "populated 0" gives false, and other
  // keys are passed over.
  for (auto line : text_lines(*text)) {
    auto w = split_ascii_whitespace(line);
    if (w.size() == 2 && w[0] == "populated") return w[1] != "0";
  }
  return false;
}

FakeSystemd::FakeSystemd(const TestCgroup& parent) : parent_dir_(parent.path()), parent_rel_(parent.relative()) {
  char tmpl[] = "/run/vorsa-fake-systemd.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp /run/vorsa-fake-systemd");
    std::abort();
  }
  // mkdtemp has replaced the X's in tmpl with the real name. It creates the directory with mode
  // 0700, so the mode is widened next.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  for (const char* name : {"systemd-run", "systemctl"}) {
    std::string from = cat(VORSA_SOURCE_DIR, "/tests/support/fake-systemd/", name);
    std::string to = cat(dir_, "/", name);
    auto text = read_text_file(from);
    // try_write_file creates files without execute permission, and the umask may narrow the mode
    // further, so it is set explicitly after the copy.
    if (!text || !try_write_file(to, *text) || ::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), 0755) != 0) {
      std::fprintf(stderr, "cannot install %s as %s\n", from.c_str(), to.c_str());
      std::abort();
    }
  }
  write_env();
}

FakeSystemd::~FakeSystemd() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeSystemd::write_env() const {
  // Values are quoted but not escaped, so none may contain a single quote.
  std::string env = cat("CGROUP_PARENT_DIR='", parent_dir_, "'\n", "CGROUP_PARENT_REL='", parent_rel_, "'\n",
                        "ARGV_LOG='", dir_, "/systemd-run.argv'\n", "SYSTEMCTL_MODE='", mode_, "'\n");
  std::string path = dir_ + "/fake-systemd.env";
  if (!try_write_file(path, env)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void FakeSystemd::set_systemctl_mode(const std::string& mode) {
  mode_ = mode;
  write_env();
}

std::vector<std::string> FakeSystemd::recorded_argv() const {
  std::vector<std::string> out;
  // This name must match ARGV_LOG in write_env.
  auto text = read_text_file(dir_ + "/systemd-run.argv");
  if (!text) return out;
  for (auto line : text_lines(*text)) out.emplace_back(line);
  return out;
}

std::vector<std::string> FakeSystemd::helper_dirs() const { return {dir_, "/usr/bin", "/bin"}; }

std::string FakeSystemd::helper_dirs_text() const {
  std::string out;
  for (const auto& d : helper_dirs()) out += (out.empty() ? "" : ":") + d;
  return out;
}

ProcessRoots test_roots(const FakeSystemd* helpers) {
  ProcessRoots roots;
  roots.cgroup_root = kTestCgroupMount;
  if (helpers) roots.helper_dirs = helpers->helper_dirs();
  return roots;
}

// The member initialisers have already made parent, roots and id, in that order, before this body
// uses them.
TestScope::TestScope() {
  auto current = current_cgroup_identity(roots);
  if (!current) {
    std::fprintf(stderr, "cgroup identity of the test mount: %s\n", current.error().to_string().c_str());
    std::abort();
  }
  identity = *current;
  dir = parent.make_child(cgroup_scope_name(id));
}

}  // namespace vorsa::test
