/*
 * Pins which words shell_quote returns bare and which it wraps in single quotes.
 */
#include "lib/config/text.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vorsa {
namespace {

TEST(ShellQuote, QuotesShellWords) {
  // An apostrophe closes the quoting, adds an escaped quote and reopens it; an empty word still
  // needs a pair of quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/claude", "/usr/bin/claude"},
      {"a_b.c:d-e", "a_b.c:d-e"},
      {"--model=x", "'--model=x'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"two words", "'two words'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(shell_quote(word), want) << word;
}

}  // namespace
}  // namespace vorsa
