#include "vo/args/arg_binding.hpp"

#include "vo/args/completion_script.hpp"

namespace vorsa {

namespace {

// The one value of a single-valued argument; the parser never passes an
// argument on without one.
const std::string& single(const std::vector<std::string>& values) { return values.front(); }

}  // namespace

Status store_values(bool& member, const std::vector<std::string>&) {
  member = true;
  return ok();
}

Status store_values(std::string& member, const std::vector<std::string>& values) {
  member = single(values);
  return ok();
}

Status store_values(std::optional<std::string>& member, const std::vector<std::string>& values) {
  member = single(values);
  return ok();
}

Status store_values(std::vector<std::string>& member, const std::vector<std::string>& values) {
  member = values;
  return ok();
}

Status store_values(std::uint64_t& member, const std::vector<std::string>& values) {
  member = TRY(parse_unsigned_argument(single(values)));
  return ok();
}

Status store_values(std::optional<std::uint64_t>& member, const std::vector<std::string>& values) {
  member = TRY(parse_unsigned_argument(single(values)));
  return ok();
}

Status store_values(Uuid& member, const std::vector<std::string>& values) {
  member = TRY(Uuid::parse(single(values)));
  return ok();
}

Status store_values(std::vector<Uuid>& member, const std::vector<std::string>& values) {
  member.clear();
  for (const auto& v : values) member.push_back(TRY(Uuid::parse(v)));
  return ok();
}

Status store_values(ReportedState& member, const std::vector<std::string>& values) {
  for (auto state : {ReportedState::idle, ReportedState::waiting, ReportedState::working}) {
    if (single(values) == reported_state_name(state)) {
      member = state;
      return ok();
    }
  }
  return Error(cat("not an agent state: ", single(values)), ErrorKind::invalid_input);
}

Status store_values(CompletionShell& member, const std::vector<std::string>& values) {
  for (auto shell : kCompletionShells) {
    if (single(values) == completion_shell_name(shell)) {
      member = shell;
      return ok();
    }
  }
  return Error(cat("not a shell: ", single(values)), ErrorKind::invalid_input);
}

}  // namespace vorsa
