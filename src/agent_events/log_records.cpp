#include "agent_events/log_records.hpp"

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

#include "agent_events/json_assembler.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa {

Result<UniqueFd> open_without_blocking(const std::string& path) { return open_file(path, O_RDONLY | O_NONBLOCK); }

namespace {

// Lines of a file read through one fixed buffer; a line is the bytes up to
// "\n" (excluded), or the bytes before the end of the file.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line and whether it ended with "\n"; none at the end.
  struct Line {
    std::string bytes;
    bool terminated = false;
  };
  Result<std::optional<Line>> next();

 private:
  static constexpr size_t kBufferBytes = 8192;

  UniqueFd fd_;
  char buf_[kBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
};

Result<std::optional<LineReader::Line>> LineReader::next() {
  Line line;
  for (;;) {
    if (pos_ == len_) {
      len_ = TRY(read_some(fd_.get(), buf_, sizeof buf_));
      pos_ = 0;
      if (len_ == 0) {
        if (line.bytes.empty()) return std::optional<Line>();
        return std::optional<Line>(std::move(line));
      }
    }
    std::string_view avail(buf_ + pos_, len_ - pos_);
    const size_t nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.bytes.append(avail.substr(0, nl));
      line.terminated = true;
      pos_ += nl + 1;
      return std::optional<Line>(std::move(line));
    }
    line.bytes.append(avail);
    pos_ = len_;
  }
}

}  // namespace

void for_each_log_record(const std::string& path, size_t max_lines,
                         const std::function<bool(const nlohmann::json&)>& take) {
  auto fd = open_without_blocking(path);
  if (!fd) return;
  LineReader reader(std::move(*fd));
  JsonAssembler assembler;
  for (size_t i = 0; i < max_lines; ++i) {
    auto line = reader.next();
    if (!line || !*line) return;
    std::string& bytes = (*line)->bytes;
    if ((*line)->terminated && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (!is_valid_utf8(bytes)) return;
    auto record = assembler.feed(bytes);
    if (record && !take(*record)) return;
  }
}

}  // namespace vorsa
