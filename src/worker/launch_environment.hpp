// The private launch environment: the variables the workload gets on top of
// the worker's own environment, handed over by the starting client in
// `launch-environment.json` (runtime directory, mode 0600):
//
//   one JSON object, member name = variable name, member value = variable
//   value, every value a string; nothing but white space after it.
//
// The values are secrets (API keys and the like). The file is read once and
// deleted as soon as it has been parsed, and every copy the worker holds is
// zero-filled before its memory is released, on every path: the raw bytes
// read, the parse tree, the map given to the workload.
#pragma once

#include <map>
#include <string>

#include "lib/base/error.hpp"

namespace vorsa {

// Overwrites the string's whole buffer with zeros and sets the length to 0.
void zero_fill(std::string& s);

// The launch environment as the worker holds it: an ordered map of
// variables whose values are zero-filled when it is
// dropped (names are not secret and are left as they are).
class PrivateEnvironment {
 public:
  PrivateEnvironment() = default;
  explicit PrivateEnvironment(std::map<std::string, std::string>&& vars) : vars_(std::move(vars)) {}
  PrivateEnvironment(PrivateEnvironment&& o) noexcept : vars_(std::move(o.vars_)) { o.vars_.clear(); }
  PrivateEnvironment& operator=(PrivateEnvironment&& o) noexcept;
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;
  ~PrivateEnvironment() { wipe(); }

  const std::map<std::string, std::string>& vars() const { return vars_; }
  // Zero-fills every value and empties the map.
  void wipe();

 private:
  std::map<std::string, std::string> vars_;
};

// Reads and consumes `path`. When it does not exist, `record_env` (the full
// env map of the record as read) is the launch environment; otherwise the
// file's map is, and `record_env` is wiped. Failures (everything wiped):
// "read private launch environment {path}", "parse private launch
// environment {path}", "remove consumed launch environment {path}", each
// over its cause.
Result<PrivateEnvironment> consume_launch_environment(const std::string& path, PrivateEnvironment record_env);

}  // namespace vorsa
