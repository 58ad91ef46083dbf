// The filter a removed session's trace keeps of its output: it never says
// a text shown was not, and tells most texts never shown from those shown.
#include "api/session_trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/shown_text.hpp"

namespace vorsa {
namespace {

TEST(OutputFilter, NeverDeniesWhatWasShownAndSurvivesItsStoredForm) {
  // An output of every size the filter grows through, up to past its cap.
  for (size_t lines : {0u, 1u, 50u, 5000u, 40000u}) {
    SCOPED_TRACE(lines);
    std::string output = "\x1b[1m> the prompt given to this agent\x1b[0m\r\n";
    for (size_t i = 0; i < lines; ++i) output += cat("line ", i, " of what the agent printed\r\n");
    const std::string shown = shown_text(output);
    const OutputFilter filter = OutputFilter::of(shown);
    const auto stored = OutputFilter::decode(filter.encoded());
    ASSERT_TRUE(stored);
    for (const OutputFilter& f : {filter, *stored}) {
      EXPECT_TRUE(f.may_have_shown("thepromptgiventothisagent"));
      EXPECT_TRUE(f.may_have_shown(shown.substr(shown.size() / 2, 40)));
      EXPECT_TRUE(f.may_have_shown("short"));  // too short to rule out
      if (lines <= 5000) {
        EXPECT_FALSE(f.may_have_shown("apromptgiventoanotheragentinstead"));
      }
    }
  }
  for (const char* bad : {"", "abc", "!!!!", "AAAA"}) EXPECT_FALSE(OutputFilter::decode(bad)) << bad;
}

}  // namespace
}  // namespace vorsa
