#include "lib/history/history_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/sys/fd.hpp"

namespace vorsa {

namespace {

std::atomic<size_t> temp_counter{0};

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status fsync_dir(const std::string& dir) {
  UniqueFd fd = TRY(open_file(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return Error::os(errno);
  return ok();
}

// Write-temporary, sync, rename, directory sync; the temporary file is
// removed on any failure after it was created.
Status publish(const std::string& path, const std::string& temp_name, std::string_view bytes, bool context) {
  std::string dir = parent_of(path);
  std::string temp = dir + "/" + temp_name;
  auto fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return context ? std::move(fd).error().context(cat("create ", temp)) : std::move(fd).error();
  Status st = write_all(fd->get(), bytes);
  if (st && ::fsync(fd->get()) != 0) st = Error::os(errno);
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) {
    st = Error::os(errno);
    if (context) st = std::move(st).context(cat("rename ", temp, " to ", path));
  }
  if (!st) {
    ::unlink(temp.c_str());
    return st;
  }
  return fsync_dir(dir);
}

class SystemHistoryFs final : public HistoryFs {
 public:
  Status write_at(int fd, const std::string&, std::string_view bytes, uint64_t offset) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::os(errno);
      }
      if (n == 0) return Error::os(EIO);
      done += static_cast<size_t>(n);
    }
    return ok();
  }

  Status truncate(int fd, const std::string&, uint64_t length) override {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return Error::os(errno);
    return ok();
  }

  Status sync_data(int fd, const std::string&) override {
    if (::fdatasync(fd) != 0) return Error::os(errno);
    return ok();
  }

  Status atomic_write_bytes(const std::string& path, std::string_view bytes) override {
    return publish(path, cat(".history.", ::getpid(), ".", temp_counter.fetch_add(1), ".tmp"), bytes, false);
  }

  Status atomic_write_json(const std::string& path, const nlohmann::json& value) override {
    std::string text = value.dump(2) + "\n";
    return publish(path, cat(".", name_of(path), ".", ::getpid(), ".", temp_counter.fetch_add(1), ".tmp"), text,
                   true);
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::os(errno);
    return ok();
  }

  Status sync_dir(const std::string& dir) override { return fsync_dir(dir); }
};

}  // namespace

HistoryFs& system_history_fs() {
  static SystemHistoryFs fs;
  return fs;
}

}  // namespace vorsa
