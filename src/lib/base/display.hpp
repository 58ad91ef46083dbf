// How values are shown inside messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorsa {

// The debug form of `text`: between double quotes, with a backslash before
// '"' and '\\', the escapes \n \r \t \0, and \u{hex} for any other control
// character, format or private-use character, unassigned code point,
// separator other than the space, or combining mark (which would otherwise
// join the character before it). Bytes that are not UTF-8 are shown as
// \x{hex}, one byte each.
std::string quoted(std::string_view text);
// The same for a std::string, as an exact match: wherever <iomanip> is
// included (<filesystem> and toml++ include it), argument-dependent lookup
// also finds std::quoted, which would otherwise win for a std::string. And
// for a C string, which the two above would make ambiguous.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// What visible_controls does with a line feed and a tab.
enum class LineBreaks {
  kept,   // text of several lines: both are written as they are
  shown,  // one row (a status field): both are shown as the others
};

// Text from elsewhere (another session, a file) made fit for a person's
// terminal: no byte of it can move the cursor, set a title, switch screens
// or hide what follows. Each C0 control but line feed and tab (unless
// `breaks` is shown) becomes its control picture (U+2400 + the code; ESC is
// U+241B), DEL U+2421, and each C1 control (U+0080..U+009F) and each
// maximal invalid UTF-8 subpart U+FFFD (a lone byte 0x80..0x9F is a C1
// control to a terminal that does not decode UTF-8). The bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069),
// which reorder what follows them on the line so that it reads other than
// it is, are written as their code point in ASCII ("<U+202E>"): they have
// no picture, and a replacement character would hide which one it was.
// Every human printer of such text goes through it; JSON keeps the text as
// it is.
std::string visible_controls(std::string_view text, LineBreaks breaks = LineBreaks::kept);

// A floating-point number as the decoders' messages show it ("floating
// point `1.5`"): the shortest digits that read back as the same number; a
// whole number below 1e16 in plain notation with ".0" ("1000.0"), any other
// number plain or in scientific notation as printf's %g would choose
// ("0.1", "1e-07", "1.8446744073709552e+19"); "NaN", "inf", "-inf".
std::string format_float(double d);

// A wait as messages name it: whole seconds as "3 s", any other length in
// milliseconds ("2500 ms").
std::string wait_duration(std::chrono::milliseconds d);

}  // namespace vorsa
