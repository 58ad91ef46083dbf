/*
 * These tests hand text to decode_hex_input and compare either the decoded bytes or the exact
 * error message, so they fix both what counts as white space and which complaint each kind of bad
 * input gets.
 */
#include <gtest/gtest.h>

#include "vo/hex_input.hpp"

namespace vorsa {
namespace {

TEST(HexInput, DecodesPairsAcrossWhiteSpace) {
  // White space may even split a pair. The literals with UTF-8 bytes are cut in pieces because a
  // hex escape takes in as many hex digits as follow it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"48 65 6c 6c 6f", "Hello"},
      {"4 8", "H"},
      {"48\n65\t6C\r\n", "Hel"},
      {"\xe2\x80\x83"
       "ff\xc2\xa0"
       "00",
       std::string("\xff\x00", 2)},  // em space, no-break space
      {"", ""},
      {"AbCd", "\xab\xcd"},
  };
  for (const auto& [input, bytes] : cases) {
    auto decoded = decode_hex_input(input);
    ASSERT_TRUE(decoded) << input << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes) << input;
  }
}

TEST(HexInput, RefusesBadInputWithItsOwnMessage) {
  // A sign is refused although number parsers often take one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"4G", "invalid digit found in string"},
      {"48 6x", "invalid digit found in string"},
      {"+1", "invalid digit found in string"},
      {"abc", "hex input must contain an even number of digits"},
      {"\xc3\xa9"
       "0",
       "hex input must contain only ASCII hexadecimal digits"},
      {"\xff", "hex input must be valid UTF-8"},
  };
  for (const auto& [input, message] : cases) {
    auto decoded = decode_hex_input(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error().to_string(), message) << input;
  }
}

}  // namespace
}  // namespace vorsa
