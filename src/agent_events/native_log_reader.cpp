/*
 * Turns the bytes a log file has gained into numbered events stamped with their session.
 * read_available opens the path anew on each call, reads from offset_ and puts the carried bytes
 * in front. Each whole line goes through take_line to the assembler, and a record it completes
 * goes through take_record, which translates it and has finish number the events. The offset, the
 * carry, the assembler and the next number all describe one file's progress, so restart resets
 * them together.
 */
#include "agent_events/native_log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/utf8.hpp"
#include "lib/session/timing.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// Reads from `offset` to the current end of the file.
Result<std::string> read_from(int fd, uint64_t offset) {
  std::string out;
  char buf[65536];
  for (;;) {
    // pread takes an explicit position, so what is already in `out` moves the next read forward.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string_view strip_trailing_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<NativeLogReader> NativeLogReader::open(std::string engine, std::string path,
                                              std::optional<uint64_t> max_line_bytes) {
  const EngineReader* native = engine_reader(engine);
  if (native == nullptr) {
    return Error(cat("vo transcript supports claude, codex, and grok only (got engine ", engine, ")"),
                 ErrorKind::invalid_input);
  }
  return NativeLogReader(std::move(engine), native, std::move(path), max_line_bytes);
}

void NativeLogReader::restart() {
  assembler_.reset();
  carry_.clear();
  next_sequence_ = 0;
  offset_ = 0;
}

void NativeLogReader::finish(UnifiedEvent& event, const SessionRecord& session) {
  event.engine = engine_;
  event.sequence = next_sequence_++;
  stamp_session(event, session);
}

void NativeLogReader::take_record(const nlohmann::json& record, const SessionRecord& session,
                                  std::vector<UnifiedEvent>& out) {
  const std::string timestamp = native_->timestamp(record);
  for (UnifiedEvent& event : translate(*native_, engine_, record).events) {
    event.timestamp = timestamp;
    // `raw` is kept an object: a record that is just 5 is stored as {"value": 5}.
    event.raw = record.is_object() ? record : nlohmann::json{{"value", record}};
    finish(event, session);
    out.push_back(std::move(event));
  }
}

void NativeLogReader::take_line(std::string_view line, const SessionRecord& session, std::vector<UnifiedEvent>& out) {
  const std::string text = lossy_utf8(line);
  // The bound is checked on the decoded text, and the marker reports that text's length. The
  // assembler never sees such a line, so a record being collected stays as it was.
  if (over_bound(text)) {
    // Not parsed at all: one huge tool output must not balloon the read.
    UnifiedEvent event;
    event.kind = "error";
    event.timestamp = iso8601_utc(now_ms());
    event.error = cat(kLineTruncatedMarker, text.size());
    finish(event, session);
    out.push_back(std::move(event));
    return;
  }
  if (auto record = assembler_.feed(text)) take_record(*record, session, out);
}

Result<std::vector<UnifiedEvent>> NativeLogReader::read_available(const SessionRecord& session, LastLine last) {
  // Non-blocking open: a FIFO put where the log was must not hang us.
  auto opened = open_file(path_, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::move(opened).error().context(cat("read ", path_));
  UniqueFd fd = std::move(*opened);
  const struct stat st = TRY(stat_fd(fd.get()));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::invalid_input).context(cat("read ", path_));
  // This must come before the read, which would otherwise start past the end of the shortened file
  // and find nothing.
  if (static_cast<uint64_t>(st.st_size) < offset_) restart();

  const std::string bytes = TRY(read_from(fd.get(), offset_));
  std::vector<UnifiedEvent> out;
  // With a carry but no new bytes the work goes on, so that a later call with LastLine::complete
  // can still take the carried line.
  if (bytes.empty() && carry_.empty()) return out;
  // The offset also counts bytes that end up in the carry; they are kept in memory and not read
  // again.
  offset_ += bytes.size();
  std::string data = std::move(carry_);
  carry_.clear();
  data += bytes;

  // Whole lines end in "\n"; a text that ends in "\r" is taken as whole too.
  std::string_view rest(data);
  // Decided before the loop consumes `rest`. If the "\n" after a final "\r" arrives in the next
  // read, it forms an empty line, which is skipped.
  const bool ends_whole = !rest.empty() && (rest.back() == '\n' || rest.back() == '\r');
  for (;;) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    if (std::string_view line = strip_trailing_cr(rest.substr(0, nl)); !line.empty()) take_line(line, session, out);
    rest.remove_prefix(nl + 1);
  }
  if (rest.empty()) return out;
  if (ends_whole || last == LastLine::complete) {
    if (std::string_view line = strip_trailing_cr(rest); !line.empty()) take_line(line, session, out);
    return out;
  }
  if (last == LastLine::complete_if_record) {
    // Try the line on a copy: a line still being written must stay whole
    // in the carry, not reach the assembler half-written.
    const std::string text = lossy_utf8(rest);
    JsonAssembler trial = assembler_;
    std::optional<nlohmann::json> record;
    if (!over_bound(text)) record = trial.feed(text);
    if (record) {
      // The trial's state replaces the real one only on success. Otherwise the line goes to the
      // carry and the assembler has not seen it, so it is not fed twice when the rest arrives.
      assembler_ = std::move(trial);
      take_record(*record, session, out);
      return out;
    }
  }
  carry_.assign(rest);
  return out;
}

}  // namespace vorsa
