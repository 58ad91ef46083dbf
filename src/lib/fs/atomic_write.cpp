#include "lib/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/base/integer.hpp"
#include "lib/base/json.hpp"
#include "lib/base/path.hpp"
#include "lib/base/utf8.hpp"
#include "lib/fs/private_dir.hpp"
#include "lib/sys/dir.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/pidfd.hpp"
#include "lib/sys/proc.hpp"

namespace vorsa {

namespace {
std::atomic<size_t> g_temp_counter{0};

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return Error::os(errno);
  return ok();
}

// Steps shared by both writers once the parent is private: create the
// temporary file, fill it, sync it, rename it over the target, sync the
// directory. Every failure names what was being written: a full disk must
// never read as a bare "No space left on device".
Status write_replace(const std::string& path, const std::string& parent, const UniqueFd& dir,
                     const std::string& temp_name, std::span<const std::string_view> pieces) {
  const std::string temp = path_join(parent, temp_name);
  auto file = open_at(dir.get(), temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return std::move(file).error().context(cat("create ", lossy_utf8(temp)));
  AtomicTempGuard guard(temp);
  // The data of a file can still fail to reach the disk at its sync (a
  // delayed allocation): that too is a failure to write the target.
  auto fill = [&]() -> Status {
    for (std::string_view piece : pieces) TRY(write_all(file->get(), piece));
    return fsync_fd(file->get());
  };
  TRY(fill().with_context([&] { return cat("write ", lossy_utf8(path)); }));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = Error::os(errno);
    return std::move(e).context(cat("rename ", lossy_utf8(temp), " to ", lossy_utf8(path)));
  }
  return fsync_fd(dir.get()).with_context([&] { return cat("sync directory ", lossy_utf8(parent)); });
}

Result<std::string> parent_of(const std::string& path) {
  auto parent = path_parent(path);
  if (!parent) return Error(cat(lossy_utf8(path), " has no parent"), ErrorKind::invalid_input);
  return std::move(*parent);
}
}  // namespace

size_t next_temp_counter() { return g_temp_counter.fetch_add(1); }

AtomicTempGuard::~AtomicTempGuard() { ::unlink(path_.c_str()); }

Status atomic_write_json_value(const std::string& path, const nlohmann::json& value) {
  std::string parent = TRY(parent_of(path));
  UniqueFd dir = TRY(open_private_dir(parent));
  auto name = path_file_name(path);
  std::string temp_name =
      cat(".", name ? lossy_utf8(*name) : std::string("record"), ".", ::getpid(), ".", next_temp_counter(), ".tmp");
  const std::string text = json::to_pretty(value);
  const std::string_view piece = text;
  return write_replace(path, parent, dir, temp_name, {&piece, 1});
}

Status atomic_write_bytes(const std::string& path, std::string_view bytes) {
  return atomic_write_bytes(path, std::span<const std::string_view>(&bytes, 1));
}

Status atomic_write_bytes(const std::string& path, std::span<const std::string_view> pieces) {
  std::string parent = TRY(parent_of(path));
  UniqueFd dir = TRY(open_private_dir(parent));
  std::string temp_name = cat(".history.", ::getpid(), ".", next_temp_counter(), ".tmp");
  return write_replace(path, parent, dir, temp_name, pieces);
}

Status fsync_directory(const std::string& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get());
}

namespace {

// A temporary file name of the two writers, in parts: the target ({name},
// or "history" for atomic_write_bytes), the writing process and its
// counter. None for any other name.
struct TempFileName {
  std::string_view target;
  uint64_t pid = 0;
  uint64_t counter = 0;
};

std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  auto last_number = [&]() -> std::optional<uint64_t> {
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = parse_u64(rest.substr(dot + 1));
    if (!n) return std::nullopt;
    rest = rest.substr(0, dot);
    return *n;
  };
  TempFileName parts;
  auto counter = last_number();
  auto pid = counter ? last_number() : std::nullopt;
  if (!pid || rest.empty()) return std::nullopt;
  parts.target = rest;
  parts.pid = *pid;
  parts.counter = *counter;
  return parts;
}

// Whether the writer of a temporary file is provably gone, given the pid
// its name holds and the file's status.
bool temporary_writer_gone(uint64_t pid, const struct stat& file) {
  if (!process_alive(static_cast<int64_t>(pid))) return true;
  // A live process has the pid: it is the writer only if it was already
  // running when the file was made, that is before the earliest time the
  // file is known to have existed (its change or modification time).
  auto age = process_age(static_cast<int64_t>(pid));
  if (!age) return false;  // doubt: the writer may still run
  if (!*age) return true;  // gone since
  const auto made = std::min(file_time(file.st_mtim), file_time(file.st_ctim));
  const std::chrono::nanoseconds file_age = std::chrono::system_clock::now() - made;
  return **age + kTemporaryWriterMargin < file_age;
}

}  // namespace

size_t remove_stale_temporaries(const std::string& dir, const std::function<bool(std::string_view target)>& owned) {
  auto listing = DirListing::open(dir);
  if (!listing) return 0;
  size_t removed = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    auto parts = parse_temp_file_name(**entry);
    if (!parts || (owned && !owned(parts->target))) continue;
    const auto st = lstat_entry(**entry, listing->fd());
    if (!st || !*st || !temporary_writer_gone(parts->pid, **st)) continue;
    if (const auto gone = remove_if_present(**entry, listing->fd()); gone && *gone) ++removed;
  }
  return removed;
}

}  // namespace vorsa
