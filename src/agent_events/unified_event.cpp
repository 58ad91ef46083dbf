#include "agent_events/unified_event.hpp"

#include <cerrno>
#include <cstdio>

#include "lib/base/json.hpp"

namespace vorsa {

std::string to_json_text(const UnifiedEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put_optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
  };
  j["kind"] = e.kind;
  j["engine"] = e.engine;
  j["sequence"] = e.sequence;
  j["timestamp"] = e.timestamp;
  put_optional("role", e.role);
  if (!e.content.empty()) j["content"] = e.content;
  put_optional("tool_name", e.tool_name);
  put_optional("tool_input", e.tool_input);
  put_optional("tool_output", e.tool_output);
  put_optional("error", e.error);
  if (!e.usage_delta.empty()) j["usage_delta"] = e.usage_delta;
  put_optional("continuation_id", e.continuation_id);
  j["raw"] = e.raw;
  j["metadata"] = e.metadata;
  return json::to_compact(j);
}

Status write_line(std::FILE* out, std::string line) {
  line.push_back('\n');
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return Error::os(errno != 0 ? errno : EIO);
  }
  return ok();
}

std::string iso8601_utc(uint64_t ms) {
  const uint64_t days = ms / 86400000;
  const uint64_t secs = (ms / 1000) % 86400;
  // Civil date from the day count, in eras of 400 years starting on 1 March.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu+00:00",
                static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                static_cast<unsigned long long>(day), static_cast<unsigned long long>(secs / 3600),
                static_cast<unsigned long long>((secs % 3600) / 60),
                static_cast<unsigned long long>(secs % 60));
  return buf;
}

}  // namespace vorsa
