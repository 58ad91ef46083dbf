// The unified event's JSON line (key order, what is left out) and the
// timestamp text both streams use.
#include "agent_events/unified_event.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace vorsa {
namespace {

// The text has whole seconds and milliseconds are cut, not rounded: 999 still gives second 0, and
// 86399999 stays on the first day. The February cases cover the century rule: 2000 divides by 400
// and has a 29th, 2100 does not. Past 9999 the year simply grows to five digits.
TEST(Iso8601Utc, DatesAndSeconds) {
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "1970-01-01T00:00:00+00:00"},
      {999, "1970-01-01T00:00:00+00:00"},
      {86399999, "1970-01-01T23:59:59+00:00"},
      {86400000, "1970-01-02T00:00:00+00:00"},
      {1234567890123, "2009-02-13T23:31:30+00:00"},
      {1709164800000, "2024-02-29T00:00:00+00:00"},
      {1709251200000, "2024-03-01T00:00:00+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {951868800000 - 1, "2000-02-29T23:59:59+00:00"},
      {951868800000, "2000-03-01T00:00:00+00:00"},
      {4107542400000 - 1, "2100-02-28T23:59:59+00:00"},  // 2100 is no leap year
      {253402300799999, "9999-12-31T23:59:59+00:00"},
      {253402300800000, "10000-01-01T00:00:00+00:00"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(iso8601_utc(ms), text) << ms;
  // For the largest input only the last six characters are compared, so the year it yields is not
  // pinned down here.
  EXPECT_EQ(iso8601_utc(UINT64_MAX).substr(iso8601_utc(UINT64_MAX).size() - 6), "+00:00");
}

// The times the agents' logs name are read back, whole seconds exactly as
// iso8601_utc writes them; anything else is no time.
TEST(Iso8601, ReadsTheTimesOfTheAgentsLogs) {
  // Each value is a multiple of 1000, since iso8601_utc drops milliseconds and any remainder would
  // be lost on the way back.
  for (uint64_t ms : {uint64_t{0}, uint64_t{951782400000}, uint64_t{4107542400000 - 1000}, uint64_t{253402300799000}}) {
    EXPECT_EQ(iso8601_ms(iso8601_utc(ms)), ms) << ms;
  }
  // Fractions are cut to milliseconds, so .5 gives 500 and .123456 gives 123. An offset is
  // subtracted: 11:00:09+01:00 and 09:30:09-00:30 are both 10:00:09 UTC. A missing zone, a dot
  // without digits, trailing text and times before 1970 give no value.
  struct IsoCase {
    const char* text;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"2026-12-14T10:00:09.000Z", 1797242409000},
      {"2026-12-14T10:00:09.5Z", 1797242409500},
      {"2026-12-14T10:00:09.123456Z", 1797242409123},
      {"2026-12-14T11:00:09+01:00", 1797242409000},
      {"2026-12-14T09:30:09-00:30", 1797242409000},
      {"2026-12-14T10:00:09", std::nullopt},
      {"2026-12-14T10:00:09.Z", std::nullopt},
      {"2026-13-14T10:00:09Z", std::nullopt},
      {"2026-12-14T10:00:09Zx", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(iso8601_ms(c.text), c.ms) << c.text;
}

TEST(UnifiedEventJson, SixKeysWhenNothingElseIsSet) {
  UnifiedEvent e;
  e.kind = "status";
  e.engine = "claude";
  EXPECT_EQ(to_json_text(e),
            R"({"kind":"status","engine":"claude","sequence":0,"timestamp":"","raw":{},"metadata":{}})");
}

TEST(UnifiedEventJson, EveryFieldInOrderAndSortedObjects) {
  UnifiedEvent e;
  e.kind = "tool_call";
  e.engine = "codex";
  e.sequence = 42;
  e.timestamp = "2024-01-01T00:00:00+00:00";
  // Set but empty differs from unset: role and error must appear as "" here, while the test above
  // expects unset ones to be left out.
  e.role = "";
  e.content = "say \"hi\"\n\x01";
  e.tool_name = "t";
  // The tool input is a string, so its JSON is written as escaped text, not as a nested object.
  e.tool_input = R"({"a":1})";
  e.tool_output = "out";
  e.error = "";
  // Inserted out of order on purpose, like the raw and metadata keys below; the output must sort
  // them at each level.
  e.usage_delta["output_tokens"] = 2;
  e.usage_delta["input_tokens"] = 1;
  e.continuation_id = "c";
  e.raw = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  e.metadata["workspace"] = "/ws";
  e.metadata["tag"] = "default";
  e.metadata["event"] = "x";
  EXPECT_EQ(to_json_text(e),
            R"({"kind":"tool_call","engine":"codex","sequence":42,"timestamp":"2024-01-01T00:00:00+00:00","role":"",)"
            R"("content":"say \"hi\"\n\u0001","tool_name":"t","tool_input":"{\"a\":1}","tool_output":"out","error":"",)"
            R"("usage_delta":{"input_tokens":1,"output_tokens":2},"continuation_id":"c",)"
            R"("raw":{"a":{"b":null,"y":true},"z":1},"metadata":{"event":"x","tag":"default","workspace":"/ws"}})");
  // What is written reads back as the same event; an empty content or
  // usage reads back empty.
  for (const UnifiedEvent& event : {e, UnifiedEvent{}}) {
    auto back = decode_unified_event(*json::parse(to_json_text(event)));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, event);
  }
}

TEST(WriteLine, OneLineFlushedAndTheSystemErrorWhenTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(write_line(out, "{}"));
  char buf[8] = {};
  // The write end is still open, so without the flush this read would block instead of failing.
  // The count of 3 is two braces and the newline.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 3);  // flushed before returning
  EXPECT_EQ(std::string(buf, 3), "{}\n");

  // As in `vo`, SIGPIPE is ignored: the write fails with EPIPE instead.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  ::close(fds[0]);
  // The flush inside write_line is what brings the error out here; a buffered write alone would
  // succeed.
  auto st = write_line(out, "{}");
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old SIGPIPE action is back, because a failed ASSERT returns at once and
  // the action is shared by the whole process.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_os(EPIPE)) << st.error().to_string();
  // Also closes fds[1], which the stream took over at fdopen.
  std::fclose(out);
}

}  // namespace
}  // namespace vorsa
