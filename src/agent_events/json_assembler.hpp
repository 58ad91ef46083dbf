// Joins the lines of a JSON-lines log into whole records. Most records are
// one line, but an agent may write one pretty-printed over several: lines
// are collected (trimmed, joined by "\n") until the braces and brackets seen
// outside strings balance, and the collection is then parsed as one value.
//
// A collection that can never balance is dropped rather than kept forever:
// one that closes more braces or brackets than it opened (text that is not
// JSON), and one that grows past the byte bound without balancing (an
// unterminated string or a runaway record). The lines after it start a new
// collection, so the log goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/json.hpp"  // a record is a generic value

namespace vorsa {

class JsonAssembler {
 public:
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  explicit JsonAssembler(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Adds one line (without its line feed); the record it completes, if any.
  // A completed collection that does not parse is lost without a trace.
  std::optional<nlohmann::json> feed(std::string_view line);

  // Forgets everything collected.
  void reset();
  bool empty() const { return buffer_.empty(); }

 private:
  size_t max_bytes_;
  std::string buffer_;
  int64_t brace_depth_ = 0;
  int64_t bracket_depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace vorsa
