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

std::optional<uint64_t> iso8601_ms(std::string_view text) {
  size_t at = 0;
  auto number = [&](size_t digits) -> std::optional<int64_t> {
    if (at + digits > text.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += digits;
    return v;
  };
  auto expect = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  const auto year = number(4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = number(2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = number(2);
  if (!day || !(expect('T') || expect(' '))) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = number(2);
  if (!second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  int64_t ms = 0;
  if (expect('.')) {
    int64_t scale = 100;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      ms += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  int64_t offset_min = 0;
  if (!expect('Z')) {
    const bool west = at < text.size() && text[at] == '-';
    if (!expect('+') && !expect('-')) return std::nullopt;
    const auto oh = number(2);
    if (!oh || !expect(':')) return std::nullopt;
    const auto om = number(2);
    if (!om) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (west ? -1 : 1);
  }
  if (at != text.size()) return std::nullopt;
  // Days from the civil date, in eras of 400 years starting on 1 March.
  const int64_t y = *year - (*month <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (*month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t total = (((days * 24 + *hour) * 60 + *minute - offset_min) * 60 + *second) * 1000 + ms;
  if (total < 0) return std::nullopt;
  return static_cast<uint64_t>(total);
}

}  // namespace vorsa
