// Atomic replacement of a file: a reader sees the old content or the new,
// never a mixture, and a crash never leaves a half-written file under the
// target's name.
//
// Order of a write: make the parent private; create a temporary file in the
// same directory (create-new, mode 0600) named
//   .{name}.{pid}.{counter}.tmp      atomic_write_json ({name} = target's name)
//   .history.{pid}.{counter}.tmp     atomic_write_bytes
// ({counter} from the process-wide TEMP_COUNTER, so threads and processes
// never collide); write it in full; fsync it (the rename must never publish
// bytes a crash can lose); rename it over the target; fsync the directory
// (so the rename itself survives a crash). Any failure after the temporary
// file exists removes it; the target then keeps its old content unless the
// rename already happened. Every failure says what was being written, in
// both writers: "create {temp}", "write {path}" (the writes and the file's
// sync), "rename {temp} to {path}", "sync directory {parent}". A process
// killed mid-write leaves its temporary file behind;
// remove_stale_temporaries clears them for the owner of the directory.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

// The next value of TEMP_COUNTER (starts at 0), shared by every writer of
// temporary files in this process.
size_t next_temp_counter();

// Removes the temporary file it owns when dropped, ignoring failures.
class AtomicTempGuard {
 public:
  explicit AtomicTempGuard(std::string path) : path_(std::move(path)) {}
  ~AtomicTempGuard();
  AtomicTempGuard(const AtomicTempGuard&) = delete;
  AtomicTempGuard& operator=(const AtomicTempGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `value` pretty-printed (keys in ascending byte order at every
// level, two-space indent, one final newline).
Status atomic_write_json_value(const std::string& path, const nlohmann::json& value);

// Any type nlohmann can convert to JSON; the conversion is made into a
// generic value, which sorts every object's keys.
// (The caller includes lib/base/json.hpp, as converting T needs.)
template <typename T, typename J = nlohmann::json>
Status atomic_write_json(const std::string& path, const T& value) {
  J j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return Error(e.what(), ErrorKind::invalid_input);
  }
  return atomic_write_json_value(path, j);
}

Status atomic_write_bytes(const std::string& path, std::string_view bytes);
// The file's content is `pieces` one after the other (written as they are,
// without joining them first).
Status atomic_write_bytes(const std::string& path, std::span<const std::string_view> pieces);

// Opens the directory read-only and fsyncs it, so that entries created,
// renamed or removed in it survive a crash; plain system errors.
Status fsync_directory(const std::string& path);

// Removes from `dir` the temporary files that a writer killed mid-write
// left behind: names of the forms above whose target `owned` accepts (every
// one when `owned` is empty) and whose writer is provably gone. It is when
// no live process has the pid the name holds (an exited one not yet reaped
// runs nothing), or when the process that has it now started more than
// kTemporaryWriterMargin after the file was last changed, and so cannot be
// the one that made it (the pid went to another process). A file's times
// are the wall clock's and a start time the boot clock's: the margin keeps
// a step of the wall clock from making a live writer look younger than its
// own file. Every doubt keeps the file. Best effort: what cannot be listed
// or removed stays. Returns how many were removed.
inline constexpr std::chrono::seconds kTemporaryWriterMargin{60};
size_t remove_stale_temporaries(const std::string& dir,
                                const std::function<bool(std::string_view target)>& owned = nullptr);

}  // namespace vorsa
