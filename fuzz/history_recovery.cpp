// Recovery of a history store from arbitrary file contents.
//
// Input layout: one flags byte, then the contents of the store's files in
// the order legacy log, marker, commit 0, commit 1, bank 0, bank 1,
// separated by kSeparator. A part that is exactly "-", or missing, leaves
// that file absent.
//
// Flags: bit 0 recomputes each parseable commit's and the marker's metadata
// checksum, bit 1 each commit's data checksum over its bank, bit 2 each bank
// header's checksum, so that mutations reach the checks behind the
// checksums; bits 4-5 pick the tail limit; bit 6 also opens the store for
// writing, appends and flushes.
//
// What must hold: a recovered tail is the end of a committed payload whose
// checksum matches its commit, never longer than the commit's capacity or the
// limit; after a successful open, append and flush, recovery returns a tail
// that ends with the appended bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/sha256.hpp"
#include "lib/history/history.hpp"
#include "lib/history/history_format.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/sys/fd.hpp"

namespace {

using namespace vorsa;

constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr std::string_view kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr uint64_t kLimits[4] = {0, 7, 100, 16777216};

// One directory per process, on a memory file system when there is one, so
// the writer's syncs stay cheap; reused for every input.
const std::string& history_path() {
  static const std::string path = [] {
    struct stat st;
    std::string root = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string dir = cat(root, "/vorsa-fuzz-history-", ::getpid());
    ::mkdir(dir.c_str(), 0700);
    dir += cat("/", kSession);
    ::mkdir(dir.c_str(), 0700);
    return dir + "/history.bin";
  }();
  return path;
}

std::vector<std::string> files(const std::string& p) {
  return {p,
          history_marker_path(p),
          history_sidecar_path(p, "commit", 0),
          history_sidecar_path(p, "commit", 1),
          history_sidecar_path(p, "data", 0),
          history_sidecar_path(p, "data", 1)};
}

// Leaves nothing behind when the fuzzer exits normally.
void remove_store_dir() {
  const std::string& p = history_path();
  for (const std::string& f : files(p)) ::unlink(f.c_str());
  std::string dir = p.substr(0, p.rfind('/'));
  ::rmdir(dir.c_str());
  ::rmdir(dir.substr(0, dir.rfind('/')).c_str());
}

void put_file(const std::string& path, std::string_view bytes) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || !write_all(fd->get(), bytes)) std::abort();
}

std::optional<std::string> read_back(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = read_to_end(fd->get());
  if (!bytes) std::abort();
  return std::move(*bytes);
}

// The committed payload a commit names, as it is on disk now.
std::optional<std::string> committed_payload(const std::string& p, const HistoryCommit& c) {
  auto bank = read_back(history_sidecar_path(p, "data", c.data_slot));
  if (!bank || bank->size() < kHistoryBankHeaderLen + c.committed_len) return std::nullopt;
  return bank->substr(kHistoryBankHeaderLen, c.committed_len);
}

void check_recovered(const std::string& p, const RecoveredHistory& r, uint64_t limit) {
  const HistoryCommit& c = r.commit;
  if (r.tail.size() > std::min({c.capacity, limit, c.committed_len})) std::abort();
  auto payload = committed_payload(p, c);
  if (!payload || sha256_hex(*payload) != c.data_sha256) std::abort();
  if (!payload->ends_with(r.tail)) std::abort();
  if (r.hasher.hex() != c.data_sha256) std::abort();
}

// Makes the checksums the flags ask for agree with the contents.
void fix_checksums(std::vector<std::optional<std::string>>& parts, uint8_t flags) {
  if (flags & 4) {
    for (size_t k = 4; k < 6; ++k) {
      std::string* bank = parts[k] ? &*parts[k] : nullptr;
      if (!bank || bank->size() < kHistoryBankHeaderLen) continue;
      Sha256 h;
      h.update(std::string_view(*bank).substr(0, 72));
      auto d = h.digest();
      bank->replace(72, 32, reinterpret_cast<const char*>(d.data()), d.size());
    }
  }
  if (flags & 1 && parts[1]) {
    auto marker = HistoryMarker::parse(*parts[1]);
    if (marker) {
      marker->metadata_sha256 = marker->expected_metadata_sha256();
      parts[1] = marker->to_json().dump(2);
    }
  }
  for (size_t k = 2; k < 4; ++k) {
    if (!(flags & 3) || !parts[k]) continue;
    auto commit = HistoryCommit::parse(*parts[k]);
    if (!commit) continue;
    if (flags & 2 && commit->data_slot < 2) {
      const auto& bank = parts[4 + commit->data_slot];
      if (bank && bank->size() >= kHistoryBankHeaderLen + commit->committed_len)
        commit->data_sha256 = sha256_hex(bank->substr(kHistoryBankHeaderLen, commit->committed_len));
    }
    if (flags & 1) commit->metadata_sha256 = commit->expected_metadata_sha256();
    parts[k] = commit->to_json().dump(2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::optional<std::string>> parts(6);
  for (size_t k = 0; k < parts.size() && rest.data() != nullptr; ++k) {
    size_t cut = rest.find(kSeparator);
    std::string_view part = rest.substr(0, cut);
    if (part != "-") parts[k] = std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kSeparator.size());
  }
  fix_checksums(parts, flags);

  const std::string& p = history_path();
  // Registered after the path exists, so it runs before the path is destroyed.
  static const bool cleanup_registered = std::atexit(remove_store_dir) == 0;
  (void)cleanup_registered;
  const std::vector<std::string> paths = files(p);
  for (size_t k = 0; k < paths.size(); ++k) {
    ::unlink(paths[k].c_str());
    if (parts[k]) put_file(paths[k], *parts[k]);
  }

  const uint64_t limit = kLimits[(flags >> 4) & 3];
  auto recovered = recover_v2_history(p, limit);
  if (recovered && recovered->history) check_recovered(p, *recovered->history, limit);
  if (recovered && !recovered->history && recovered->marker_present) std::abort();
  auto legacy = read_legacy_history_tail(p, limit);
  if (legacy && (legacy->tail.size() > limit || legacy->tail.size() > legacy->length)) std::abort();
  auto persisted = read_persisted_history_tail(p, limit);
  if (persisted && persisted->size() > limit) std::abort();
  // The readers never write: every file is as it was put there.
  for (size_t k = 0; k < paths.size(); ++k) {
    if (read_back(paths[k]) != parts[k]) std::abort();
  }

  if (flags & 64) {
    auto history = History::open(p, 16);
    if (history && history->append("fuzz") && history->flush()) {
      auto again = recover_v2_history(p, 16);
      if (!again || !again->history || !again->history->tail.ends_with("fuzz")) std::abort();
      check_recovered(p, *again->history, 16);
    }
  }
  return 0;
}
