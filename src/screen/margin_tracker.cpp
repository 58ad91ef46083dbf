#include "screen/margin_tracker.hpp"

#include <algorithm>

namespace vorsa {

namespace {

constexpr uint8_t kEsc = 0x1b;

// A decimal u16, digits only; an empty or oversized text is refused.
bool parse_u16(std::string_view text, uint16_t* out) {
  if (text.empty()) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xffff) return false;
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

MarginTracker::MarginTracker(uint16_t rows) : rows_(std::max<uint16_t>(rows, 1)) {}

std::optional<Margins> MarginTracker::margins() const {
  if (has_margins_ && margins_.top < margins_.bottom) return margins_;
  return std::nullopt;
}

void MarginTracker::set_rows(uint16_t rows) {
  const uint16_t old_rows = rows_;
  rows_ = std::max<uint16_t>(rows, 1);
  if (!has_margins_) return;
  const uint16_t bottom =
      margins_.bottom == old_rows ? rows_ : std::min(margins_.bottom, rows_);
  if (margins_.top > bottom || (margins_.top == 1 && bottom == rows_)) {
    has_margins_ = false;
    return;
  }
  margins_.bottom = bottom;
}

void MarginTracker::set_margins_from_buffer(MarginScan& out) {
  if (length_ == 0) {
    has_margins_ = false;
    out.margins_reset = true;
    return;
  }
  const std::string_view text(buffer_, length_);
  const size_t semi = text.find(';');
  const std::string_view top_text = text.substr(0, semi);
  uint16_t top = 1;
  uint16_t bottom = rows_;
  if (!top_text.empty() && !parse_u16(top_text, &top)) return;
  if (semi != std::string_view::npos) {
    const std::string_view bottom_text = text.substr(semi + 1);
    if (!bottom_text.empty() && !parse_u16(bottom_text, &bottom)) return;
  }
  if (top == 0 || bottom > rows_ || top >= bottom) return;
  if (top == 1 && bottom == rows_) {
    has_margins_ = false;
    out.margins_reset = true;
    return;
  }
  has_margins_ = true;
  margins_ = {top, bottom};
}

MarginScan MarginTracker::scan(std::string_view bytes) {
  MarginScan out;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    switch (state_) {
      case State::ground:
        if (b == kEsc) state_ = State::escape;
        break;
      case State::escape:
        if (b == '[') {
          state_ = State::csi;
          length_ = 0;
          private_ = false;
        } else {
          if (b == 'c') {
            has_margins_ = false;
            out.margins_reset = true;
          }
          state_ = State::ground;
        }
        break;
      case State::csi:
        if ((b >= '0' && b <= '9') || b == ';') {
          if (length_ == kMaxParameterBytes) {
            state_ = State::ground;
          } else {
            buffer_[length_++] = static_cast<char>(b);
          }
        } else if ((b >= '<' && b <= '?') || (b >= 0x20 && b <= 0x2f)) {
          private_ = true;
        } else if (b == 'J') {
          out.erase = true;
          state_ = State::ground;
        } else if (b == 'r' && !private_) {
          set_margins_from_buffer(out);
          state_ = State::ground;
        } else if (b >= 0x40 && b <= 0x7e) {
          state_ = State::ground;
        }
        break;
    }
  }
  return out;
}

}  // namespace vorsa
