#include "screen/terminal.hpp"

namespace vorsa {

Terminal::Terminal(uint16_t rows, uint16_t cols) : rows_(rows), cols_(cols) {}
void Terminal::feed(std::string_view) {}
void Terminal::resize(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
}
std::string Terminal::formatted() const { return "\x1b[H\x1b[2J"; }
std::string Terminal::plain() const { return {}; }

}  // namespace vorsa
