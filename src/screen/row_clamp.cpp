#include "screen/row_clamp.hpp"

#include <algorithm>

#include "lib/base/ascii.hpp"
#include "screen/byte_scan.hpp"
#include "screen/sgr.hpp"

namespace vorsa {

namespace {

constexpr uint8_t kEsc = 0x1b;

bool is_cancel(uint8_t b) { return b == 0x18 || b == 0x1a; }  // CAN, SUB
// A C0 control that a terminal executes inside a sequence, which goes on.
bool is_inner_control(uint8_t b) { return b < 0x20 && b != kEsc && !is_cancel(b); }
// Ignored inside a sequence.
bool is_ignored(uint8_t b) { return b >= 0x7f; }
bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7e; }

std::string_view view(const uint8_t* from, const uint8_t* to) {
  return {reinterpret_cast<const char*>(from), static_cast<size_t>(to - from)};
}

void append_controls(std::string_view raw, std::string& out) {
  for (char c : raw) {
    if (is_inner_control(static_cast<uint8_t>(c))) out.push_back(c);
  }
}

void append_region(std::string& out, uint32_t top, uint16_t bottom) {
  out += "\x1b[";
  append_uint(out, top);
  out.push_back(';');
  append_uint(out, bottom);
  out.push_back('r');
}

}  // namespace

RowClamp::RowClamp(uint16_t rows) : rows_(std::max<uint16_t>(rows, 1)) {}

void RowClamp::set_rows(uint16_t rows) { rows_ = std::max<uint16_t>(rows, 1); }

bool RowClamp::needs_rewrite(uint8_t final) const {
  const uint32_t row = seq_.param(0, 1);
  if (final == 'H' || final == 'f' || final == 'd') return row > rows_;
  // The bottom of a region defaults to the terminal's last row, which is
  // not the session's.
  if (final == 'r') return seq_.param(1, 0) == 0 || seq_.param(1, 0) > rows_;
  return false;
}

void RowClamp::append_rewritten(uint8_t final, std::string& out) const {
  if (final == 'r') {
    append_region(out, seq_.param(0, 1), rows_);
    return;
  }
  out += "\x1b[";
  append_uint(out, rows_);
  if (final != 'd' && seq_.param(1, 0) != 0) {
    out.push_back(';');
    append_uint(out, seq_.params[1]);
  }
  out.push_back(static_cast<char>(final));
}

void RowClamp::append_parameters(std::string& out) const {
  out += "\x1b[";
  for (size_t i = 0; i < seq_.count; ++i) {
    if (i > 0) out.push_back(seq_.is_sub(i) ? ':' : ';');
    append_uint(out, seq_.params[i]);
  }
}

std::string_view RowClamp::filter(std::string_view bytes, std::string& out) {
  out.clear();
  const auto* const begin = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = begin + bytes.size();
  const uint8_t* p = begin;
  // What goes out is `out` (once `copying`) followed by the bytes of this
  // chunk from `from` on, passed unchanged.
  bool copying = false;
  const uint8_t* from = begin;
  const auto copy_to = [&](const uint8_t* at) {
    copying = true;
    out.append(view(from, at));
    from = at;
  };
  // Where the sequence being held began in this chunk: its ESC, or `begin`
  // when it began in an earlier one, whose bytes held_ holds.
  const uint8_t* start = begin;
  const auto holding = [this] { return state_ == State::escape || state_ == State::candidate; };
  if (holding()) copy_to(begin);
  // The sequence goes as it came: first what was held of it, then the run.
  const auto pass_held = [&] {
    out += held_;
    held_.clear();
  };
  // Nothing of the sequence goes as it came: what went before it, then the
  // controls in it.
  const auto take_held = [&] {
    copy_to(start);
    append_controls(held_, out);
    append_controls(view(start, p), out);
    held_.clear();
    from = p;
  };
  // ESC starts a sequence afresh, CAN and SUB end one: the one held does
  // nothing, whether it goes or not.
  const auto cut_short = [&](uint8_t b) {
    if (overlong_) {
      from = p;
    } else {
      pass_held();
    }
    start = p++;
    state_ = b == kEsc ? State::escape : State::ground;
    overlong_ = false;
  };
  // The sequence ends without a rewrite: what was held of it goes, as it
  // came, before the byte that ends it (which goes in the run); parsed
  // only, it goes as ESC and, when it got that far, [ and the parameters.
  const auto let_go = [&](bool with_parameters) {
    if (!overlong_) {
      pass_held();
      return;
    }
    if (with_parameters) {
      append_parameters(out);
    } else {
      out.push_back(static_cast<char>(kEsc));
    }
    from = p;
  };
  // A byte of the sequence that only counts as parsed (overlong_) goes
  // nowhere, a control in it goes at once.
  const auto consume = [&](uint8_t b) {
    ++p;
    if (!overlong_) return;
    if (is_inner_control(b)) out.push_back(static_cast<char>(b));
    from = p;
  };

  while (p < end) {
    if (state_ == State::ground) {
      p = reinterpret_cast<const uint8_t*>(
          screen_scan::find_escape(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
      if (p == end) break;
      start = p++;
      state_ = State::escape;
      overlong_ = false;
      continue;
    }
    const uint8_t b = *p;
    if (state_ == State::other) {
      ++p;
      if (is_final(b) || is_cancel(b)) {
        state_ = State::ground;
      } else if (b == kEsc) {
        start = p - 1;
        state_ = State::escape;
        overlong_ = false;
      }
      continue;
    }
    if (!overlong_ && held_.size() + static_cast<size_t>(p - start) >= kMaxHeldBytes) {
      // Too long to keep: from here on only parsed, and written again at
      // its end. The controls in it go now.
      take_held();
      overlong_ = true;
    }
    if (state_ == State::escape) {
      if (b == '[') {
        state_ = State::candidate;
        seq_.clear();
        consume(b);
      } else if (b == kEsc || is_cancel(b)) {
        cut_short(b);
      } else if (is_inner_control(b) || is_ignored(b)) {
        consume(b);
      } else {
        let_go(false);
        ++p;
        if (b == 'c') {
          // A full reset gave the terminal its whole screen as the region.
          copy_to(p);
          append_region(out, 1, rows_);
        }
        state_ = State::ground;
      }
      continue;
    }

    // A control sequence that may need rewriting: ESC [ and parameters so
    // far.
    if (b == ';' || b == ':') {
      seq_.separator(b);
      consume(b);
    } else if (is_ascii_digit(static_cast<char>(b))) {
      seq_.digit(b);
      consume(b);
    } else if (is_inner_control(b) || is_ignored(b)) {
      consume(b);
    } else if (is_final(b)) {
      seq_.finish();
      if (needs_rewrite(b)) {
        if (!overlong_) take_held();
        append_rewritten(b, out);
        from = p + 1;
      } else {
        let_go(true);
      }
      ++p;
      state_ = State::ground;
    } else if (b == kEsc || is_cancel(b)) {
      cut_short(b);
    } else {
      // A private marker or an intermediate byte: a sequence never
      // rewritten, which goes on as it comes.
      let_go(true);
      ++p;
      state_ = State::other;
    }
  }

  if (holding() && !overlong_) {
    // Held, as it came, until its end comes.
    held_.append(view(start, end));
    if (!copying) return view(from, start);
    out.append(view(from, start));
    return out;
  }
  if (holding()) return out;  // parsed only: nothing of it went out
  if (!copying) return bytes;
  out.append(view(from, end));
  return out;
}

}  // namespace vorsa
