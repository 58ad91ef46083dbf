// The input of `vo send --hex`: pairs of hexadecimal digits, white space
// allowed anywhere between (and inside) the pairs.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace vorsa {

// Checks and cleans the raw input: it must be UTF-8; every Unicode white
// space is dropped; what is left must be ASCII of even length. Returns the
// digits, ready for decode_hex_pairs.
Result<std::string> prepare_hex_input(std::string_view input);

// One byte per pair of characters, the first giving the high four bits.
// `digits` is ASCII of even length; a pair that is not two hexadecimal digits
// fails with "invalid digit found in string" and nothing is returned.
Result<std::string> decode_hex_pairs(std::string_view digits);

// Both steps.
Result<std::string> decode_hex_input(std::string_view input);

}  // namespace vorsa
