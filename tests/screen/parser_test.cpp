// The parser: UTF-8, strings, controls inside sequences, and sequences
// that are recognised and ignored.
#include "screen/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_test_util.hpp"

namespace vorsa {
namespace {

using test::Fidelity;
using test::FidelityCase;
using test::screen_rows;

// Feeds malformed text, interrupted sequences and ignored strings to a terminal, checking that
// just the printable remainder reaches the screen and moves the cursor. In broken_utf8, 7f cuts
// off the character begun by e6 and 68 the one begun by f2, giving two replacement characters and
// then "h", with the cursor at column 3. In controls_inside_csi the carriage return leaves the
// parameters intact, so 2;2 still positions the x.
const std::vector<FidelityCase> kParserCases = {
    {"broken_utf8", 1, 10, "\xe6\x7f\xf2\x68", {"\xef\xbf\xbd\xef\xbf\xbdh"}, {0, 3}},
    {"overlong_and_surrogate",
     1,
     10,
     "\xc0\xaf\xed\xa0\x80",
     {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
     {0, 5}},
    {"utf8_cut_by_escape", 1, 10, "\xe4\xb8\x1b[3Gx", {"\xef\xbf\xbd x"}, {0, 3}},
    {"strings_ignored",
     1,
     10,
     "\x1b]0;title\x07"
     "ab\x1bP1$r\x1b\\c\x1b_apc\x1b\\d\x1b]8;;x\x1b\\e",
     {"abcde"},
     {0, 5}},
    {"controls_inside_csi", 2, 5, "\x1b[2\r;2Hx", {"", " x"}, {1, 2}},
    {"can_aborts_sequence",
     1,
     5,
     "\x1b[2\x18"
     "Jx",
     {"Jx"},
     {0, 2}},
    {"agent_tui_settings_ignored",
     1,
     10,
     "\x1b[?2026h\x1b[>7u\x1b[>4;2m\x1b[=1;1u\x1b[<u\x1b]8;;http://x/\x1b\\li\x1b]8;;\x07nk\x1bP>|v1\x1b\\"
     "\x1b[4:3;38:2::1:2:3;58:2::4:5:6mZ\x1b[?2026l",
     {"linkZ"},
     {0, 5}},
    {"queries_not_answered", 1, 5, "\x1b[c\x1b[6n\x1b[>c\x1b[?u\x1b[18tx", {"x"}, {0, 1}},
};

// Runs each row as a test of its own.
INSTANTIATE_TEST_SUITE_P(Parser, Fidelity, testing::ValuesIn(kParserCases), test::fidelity_name);

}  // namespace
}  // namespace vorsa
