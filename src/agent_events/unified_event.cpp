/*
 * Turns events into JSON lines and back, and converts between epoch milliseconds and ISO 8601
 * text. One field table drives both writing and decoding, so the two directions cannot drift
 * apart. Time text is read by a cursor that moves left to right, each part being tried only when
 * the one before it succeeded. Both date conversions count years from 1 March, which puts the leap
 * day at the end of a year.
 */
#include "agent_events/unified_event.hpp"

#include <cerrno>
#include <cstdio>

#include "lib/base/json.hpp"

namespace vorsa {

namespace {

// Row order is the key order of the written object. Rows marked omitted_when_empty leave the key
// out for an empty value.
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
  // Cleared so that an older error is not reported when the write fails without setting errno; EIO
  // stands in then.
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
  // Leap days are taken out before dividing by 365. The last term matters only on an era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them span 153 days. Day 0 of the epoch has doy 306,
  // so mp is 10, the day 1 and the month January, which belongs to the next civil year: 1969 + 1 =
  // 1970.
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

namespace {

// Reads an ISO 8601 text left to right.
struct IsoCursor {
  std::string_view text;
  size_t at = 0;

  // Reads exactly `digits` digits; on failure the cursor stays where it was.
  std::optional<int64_t> number(size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += digits;
    return v;
  }
  bool skip(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // Digits after a decimal point, as milliseconds (none when there are none).
  std::optional<int64_t> fraction_ms() {
    int64_t ms = 0;
    int64_t scale = 100;
    const size_t from = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      ms += (text[at] - '0') * scale;
      // The scale reaches 0 after three digits, so further ones are consumed but dropped: "5"
      // gives 500, "6789" gives 678.
      scale /= 10;
    }
    return at == from ? std::nullopt : std::optional(ms);
  }
  // "Z" or "+hh:mm" / "-hh:mm", as minutes east of UTC.
  std::optional<int64_t> offset_minutes() {
    if (skip('Z')) return 0;
    // The sign is looked at before skip() consumes it.
    const bool west = at < text.size() && text[at] == '-';
    if (!skip('+') && !skip('-')) return std::nullopt;
    const auto hours = number(2);
    if (!hours || !skip(':')) return std::nullopt;
    const auto minutes = number(2);
    if (!minutes) return std::nullopt;
    return (*hours * 60 + *minutes) * (west ? -1 : 1);
  }
};

// Days since the epoch of a civil date, in eras of 400 years starting on
// 1 March.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

}  // namespace

std::optional<uint64_t> iso8601_ms(std::string_view text) {
  IsoCursor in{text};
  const auto year = in.number(4);
  const auto month = year && in.skip('-') ? in.number(2) : std::nullopt;
  const auto day = month && in.skip('-') ? in.number(2) : std::nullopt;
  const auto hour = day && (in.skip('T') || in.skip(' ')) ? in.number(2) : std::nullopt;
  const auto minute = hour && in.skip(':') ? in.number(2) : std::nullopt;
  const auto second = minute && in.skip(':') ? in.number(2) : std::nullopt;
  // A failed part leaves all later ones empty, so testing `second` first makes the other
  // dereferences valid. Second 60, a leap second, counts as the start of the next minute.
  if (!second || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::optional<int64_t> ms = 0;
  if (in.skip('.')) ms = in.fraction_ms();
  const auto offset = ms ? in.offset_minutes() : std::nullopt;
  if (!offset || in.at != text.size()) return std::nullopt;
  const int64_t days = days_from_civil(*year, *month, *day);
  // Subtracting the offset gives UTC: 01:00 at +02:00 is 60 - 120 = -60 minutes, 23:00 the day
  // before. So the sign is checked only on the total.
  const int64_t total = (((days * 24 + *hour) * 60 + *minute - *offset) * 60 + *second) * 1000 + *ms;
  if (total < 0) return std::nullopt;
  return static_cast<uint64_t>(total);
}

}  // namespace vorsa
