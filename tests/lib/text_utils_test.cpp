/*
 * Pins the results of the text helpers: byte sizes, environment overrides, shell quoting, SHA-256,
 * UTF-8 checking and the choice of worker executable. The parsing and quoting tests walk tables
 * that pair an input with its result. Expected failures are compared by exact message text, so
 * rewording an error breaks them.
 */
#include "lib/text_utils.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "support/sandbox.hpp"

namespace vorsa {
namespace {

TEST(TextUtils, ParsesByteSizes) {
  // Units are powers of 1024 and case is ignored, so 4g and 4GiB both give 4 * 2^30 = 4294967296.
  // The largest T count is 16777215, because 16777216 * 2^40 is 2^64 and overflows; a bare 2^64
  // fails earlier, as a number. Digits end at the first other character, so 1.5G leaves the suffix
  // .5g and -1 leaves no digits at all.
  const std::pair<const char*, std::variant<uint64_t, const char*>> cases[] = {
      {"512", uint64_t{512}},
      {"0", uint64_t{0}},
      {"  10 MiB \t", uint64_t{10485760}},
      {"4g", uint64_t{4294967296}},
      {"4GiB", uint64_t{4294967296}},
      {"2kb", uint64_t{2048}},
      {"7B", uint64_t{7}},
      {"1t", uint64_t{1099511627776}},
      {"16777215T", uint64_t{16777215} << 40},
      {"", "empty byte size"},
      {"   ", "empty byte size"},
      {"1.5G", "unknown byte-size suffix .5g"},
      {"3 bytes", "unknown byte-size suffix bytes"},
      {"G", "cannot parse integer from empty string"},
      {"-1", "cannot parse integer from empty string"},
      {"+1", "cannot parse integer from empty string"},
      {"17179869184G", "byte size overflow"},
      {"16777216T", "byte size overflow"},
      {"18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_byte_size(text);
    if (auto* v = std::get_if<uint64_t>(&want)) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *v);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), std::get<const char*>(want));
    }
  }
}

TEST(TextUtils, ParsesEnvironmentOverrides) {
  auto m = parse_env({"A=1", "B=x=y", "A=2", "K="});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x=y"}, {"K", ""}}));
  EXPECT_TRUE(parse_env({})->empty());
  // The explicit lengths 5 and 4 keep the NUL bytes, where a conversion from a plain literal would
  // stop.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"=v"}, "invalid environment override"},
      {{"PATH"}, "environment override must be KEY=VALUE"},
      {{"OK=1", "PATH", "=v"}, "environment override must be KEY=VALUE"},  // first bad entry wins
      {{std::string("A\0B=1", 5)}, "invalid environment override"},
      {{std::string("A=1\0", 4)}, "invalid environment override"},
  };
  for (const auto& [entries, message] : bad) {
    auto r = parse_env(entries);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(TextUtils, QuotesShellWords) {
  // A single quote inside a word closes the quoting, appears behind a backslash and opens it
  // again. The empty word needs quotes, or it would vanish from the command line.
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

TEST(TextUtils, Sha256StandardVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(TextUtils, Utf8AndWorkerExecutable) {
  EXPECT_EQ(*os_to_utf8("caf\xc3\xa9", "command argument"), "caf\xc3\xa9");
  auto bad = os_to_utf8("\xff", "command argument");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "command argument must be valid UTF-8");

  test::Sandbox sb;
  // A variable set to the empty string is returned as it is; the fallback applies when it is
  // unset.
  sb.set_env("VORSA_WORKER", "");
  EXPECT_EQ(*worker_executable(), "");
  sb.set_env("VORSA_WORKER", "rel/vorsa");
  EXPECT_EQ(*worker_executable(), "rel/vorsa");
  sb.set_env("VORSA_WORKER", std::nullopt);
  // The test program lives in build/tests, where no "vorsa" file is.
  EXPECT_EQ(*worker_executable(), "vorsa");
}

}  // namespace
}  // namespace vorsa
