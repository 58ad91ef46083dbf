/*
 * Holds the ASCII helpers to an outside reference where there is one and to small tables
 * elsewhere. Classification, case mapping and hex values are compared with the C library over all
 * 256 byte values, and hex output is read back through the hex reader. Digit padding, word
 * splitting and the two ways of splitting lines have their own rows of input and expected parts.
 */
#include "lib/base/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace vorsa {
namespace {

// Every byte against the C library's classes in the "C" locale, which a
// test program never leaves: bytes outside ASCII are in none.
TEST(Ascii, ClassesAndHexValuesAgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    // The C classifiers take an int in the range of unsigned char or EOF, so a plain char that is
    // negative, such as byte 0xe9, must be converted first.
    const int u = static_cast<unsigned char>(c);
    EXPECT_EQ(is_ascii_space(c), std::isspace(u) != 0);
    EXPECT_EQ(is_ascii_digit(c), std::isdigit(u) != 0);
    EXPECT_EQ(is_ascii_alnum(c), std::isalnum(u) != 0);
    // std::isxdigit also accepts A to F, and the isupper test removes those while keeping the
    // decimal digits.
    EXPECT_EQ(is_ascii_lower_hex(c), std::isxdigit(u) != 0 && std::isupper(u) == 0);
    const int value = ascii_hex_value(c);
    if (std::isxdigit(u) == 0) {
      EXPECT_EQ(value, -1);
    } else {
      // std::stoi throws on a character that is no hex digit, so it runs only in this branch.
      EXPECT_EQ(value, std::stoi(std::string(1, c), nullptr, 16));
    }
    const std::string one(1, c);
    EXPECT_EQ(ascii_upper(one), std::string(1, static_cast<char>(std::toupper(u))));
    EXPECT_EQ(ascii_lower(one), std::string(1, static_cast<char>(std::tolower(u))));
    const std::string hex = hex_of(one);  // read back as the reader reads it
    ASSERT_EQ(hex.size(), 2u);
    EXPECT_TRUE(is_ascii_lower_hex(hex[0]) && is_ascii_lower_hex(hex[1])) << hex;
    // Byte 0xe9 gives "e9", which reads back as 14 * 16 + 9 = 233.
    EXPECT_EQ(ascii_hex_value(hex[0]) * 16 + ascii_hex_value(hex[1]), u);
  }
  EXPECT_EQ(ascii_upper("usr1 Sig\xc3\xa9"), "USR1 SIG\xc3\xa9");
  EXPECT_EQ(ascii_lower("USR1 Sig\xc3\x89"), "usr1 sig\xc3\x89");
}

// The lowest digits of the value, padded with zeros, the first digit the
// most significant.
TEST(Ascii, HexDigitsOfAValue) {
  const struct {
    uint64_t value;
    size_t digits;
    std::string_view hex;
  } cases[] = {
      {0xff, 4, "00ff"},
      {0x1234, 2, "34"},
      {0, 0, ""},
      {0xfedcba9876543210, 16, "fedcba9876543210"},
  };
  for (const auto& c : cases) {
    // The leading x shows that append_hex adds to the string rather than replacing it.
    std::string out = "x";
    append_hex(out, c.value, c.digits);
    EXPECT_EQ(out, cat("x", c.hex));
  }
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  EXPECT_EQ(hex_of(std::string_view("\0A\xff", 3)), "0041ff");
}

TEST(Ascii, WordsAndLines) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(split_ascii_whitespace(" \tUid:\t0 1000\v\n"), (Parts{"Uid:", "0", "1000"}));
  EXPECT_EQ(split_ascii_whitespace(" \r\n"), Parts{});
  // split_lines cuts at \n alone and leaves a \r in place, while text_lines also drops a \r that
  // ends a line, even a last one without \n. A final \n opens no extra empty line.
  const struct {
    std::string_view text;
    Parts split, text_lines;
  } cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\nb\r", {"a\r", "b\r"}, {"a", "b"}},
      {"\n\r\n", {"", "\r"}, {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.split) << c.text;
    EXPECT_EQ(text_lines(c.text), c.text_lines) << c.text;
  }
}

}  // namespace
}  // namespace vorsa
