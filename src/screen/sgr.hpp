// Select Graphic Rendition (CSI ... m): applying one to the pen, and
// writing a style back as one. Both read the same table of codes.
#pragma once

#include <string>

#include "screen/cell.hpp"
#include "screen/sequence.hpp"

namespace vorsa {

// Appends a number in decimal, as escape sequences write them.
inline void append_uint(std::string& out, uint32_t v) {
  char buf[10];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

// Applies the parameters of a CSI ... m to the pen. Unknown codes are
// skipped; an extended colour that is cut short or of an unknown kind
// ends the list.
void apply_sgr(Style& pen, const Sequence& seq);

// Appends the whole style from scratch: a reset, then every attribute and
// colour, as one CSI ... m.
void append_sgr(std::string& out, const Style& s);

}  // namespace vorsa
