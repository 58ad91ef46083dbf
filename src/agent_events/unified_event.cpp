#include "agent_events/unified_event.hpp"

#include <cerrno>
#include <cstdio>

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

constexpr json::Field<UnifiedEvent> kEventFields[] = {
    json::field<&UnifiedEvent::kind>("kind"),
    json::field<&UnifiedEvent::engine>("engine"),
    json::field<&UnifiedEvent::sequence>("sequence"),
    json::field<&UnifiedEvent::timestamp>("timestamp"),
    json::field<&UnifiedEvent::role>("role"),
    json::field<&UnifiedEvent::content>("content").omitted_when_empty(),
    json::field<&UnifiedEvent::tool_name>("tool_name"),
    json::field<&UnifiedEvent::tool_input>("tool_input"),
    json::field<&UnifiedEvent::tool_output>("tool_output"),
    json::field<&UnifiedEvent::error>("error"),
    json::field<&UnifiedEvent::usage_delta>("usage_delta").omitted_when_empty(),
    json::field<&UnifiedEvent::continuation_id>("continuation_id"),
    json::field<&UnifiedEvent::raw>("raw"),
    json::field<&UnifiedEvent::metadata>("metadata"),
};
constexpr json::Record kEvent("struct UnifiedEvent", kEventFields, json::Unknown::refuse);

}  // namespace

std::string to_json_text(const UnifiedEvent& e) { return json::to_compact(kEvent.write(e)); }

Result<UnifiedEvent> decode_unified_event(const json::Value& value) { return kEvent.decode(value); }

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
                static_cast<unsigned long long>((secs % 3600) / 60), static_cast<unsigned long long>(secs % 60));
  return buf;
}

}  // namespace vorsa
