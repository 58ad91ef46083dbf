/*
 * Reads JSON text into a Value tree in one forward pass. `parse` builds a Parser, whose `document`
 * calls `value`; that picks a reader from the next byte and recurses through `array` and `object`
 * for nested values. All readers share the cursor `i_`, which only moves forward, and fill the
 * Value they are handed in place. Error and value positions are worked out from `i_` and the line
 * state, which `skip_ws` alone updates. The first failure is passed up through every level, so no
 * partial tree is returned.
 */
#include "lib/base/json_reader.hpp"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/base/ascii.hpp"
#include "lib/base/utf8.hpp"

namespace vorsa::json {

// A linear scan: of {"a":1,"a":2} it finds the 1. The pointer aims into `members` and is no longer
// valid once that vector grows or is destroyed.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Error error_at(const Pos& at, std::string message) {
  if (at.known()) message += cat(" at line ", at.line, " column ", at.column);
  return Error(std::move(message), ErrorKind::decode);
}

namespace {

// Parsed text may be a secret (the worker's launch environment is read with
// this parser and wiped afterwards), so parsing never frees a buffer that
// held parsed bytes without wiping it first: strings get their room before
// they are filled, and lists grow by hand, wiping what a move leaves behind
// (a short string is copied, not handed over, when it moves).
void wipe_left_behind(std::string& s) { ::explicit_bzero(s.data(), s.capacity()); }
// Moving a vector hands over its whole buffer, so `items` and `members` leave no text in the old
// object; a short `str` can.
void wipe_left_behind(Value& v) { wipe_left_behind(v.str); }
void wipe_left_behind(Value::Member& m) {
  wipe_left_behind(m.key);
  wipe_left_behind(m.value);
}

// Called just before each append, so that the vector never reallocates by itself and frees a
// buffer unwiped. Capacity goes 4, 8, 16 and so on, which keeps appending cheap on average.
template <class T>
void make_room_for_one(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(v.empty() ? 4 : v.size() * 2);
  for (auto& e : v) {
    bigger.push_back(std::move(e));
    wipe_left_behind(e);
  }
  // After the swap `bigger` owns the old buffer, whose elements were wiped in the loop, and frees
  // it on return.
  v.swap(bigger);
}

// Recursive descent over the bytes, depth bounded by kMaxDepth, so no input
// can exhaust the stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    skip_ws();
    Value v;
    TRY(value(v, 0));
    skip_ws();
    // For `1 2` the cursor stops at the 2, so the error names column 3.
    if (i_ < s_.size()) return err_next("trailing characters");
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  // Offset in `s_` of the current line's first byte.
  size_t line_start_ = 0;

  // Position of the last consumed byte.
  Pos here() const {
    Pos p;
    p.line = line_;
    // The count of bytes consumed on this line is also the 1-based column of the last one: after
    // `12` it is 2. Columns count bytes, so a two-byte UTF-8 character takes up two.
    p.column = static_cast<uint32_t>(i_ - line_start_);
    return p;
  }
  // Position of the next byte (for errors about what comes next).
  Pos next_pos() const {
    Pos p;
    p.line = line_;
    // At the end of the text there is no next byte, so the last one's column is given.
    p.column = static_cast<uint32_t>(i_ - line_start_ + (i_ < s_.size() ? 1 : 0));
    return p;
  }
  Error err_here(const char* msg) const { return error_at(here(), msg); }
  Error err_next(const char* msg) const { return error_at(next_pos(), msg); }
  Error eof(const char* what) const { return error_at(here(), cat("EOF while parsing ", what)); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        // Set after the line feed is consumed, so that the next byte is column 1. Only a line feed
        // starts a line; a carriage return is an ordinary column.
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // Looks at the first byte without consuming it; the chosen reader does that. `depth` is the
  // number of arrays and objects already open around this value.
  Status value(Value& out, int depth) {
    if (i_ >= s_.size()) return eof("a value");
    char c = s_[i_];
    switch (c) {
      case '{':
      case '[':
        // The outermost container arrives with depth 0, so 128 nested ones are read and the 129th
        // is refused. Scalars inside the 128th are still accepted.
        if (depth >= kMaxDepth) return err_next("recursion limit exceeded");
        return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
      case '"':
        out.type = Type::string;
        TRY(string(out.str));
        out.pos = here();
        return ok();
      case 't':
        TRY(literal("true"));
        out.type = Type::boolean;
        out.boolean = true;
        out.pos = here();
        return ok();
      case 'f':
        TRY(literal("false"));
        out.type = Type::boolean;
        out.boolean = false;
        out.pos = here();
        return ok();
      case 'n':
        TRY(literal("null"));
        out.type = Type::null;
        out.pos = here();
        return ok();
      default:
        if (c == '-' || is_ascii_digit(c)) return number(out);
        return err_next("expected value");
    }
  }

  // Compares byte by byte to tell a cut-off word from a wrong one: `nul` gives the EOF error,
  // `nulx` points at column 4. What follows the word is left to the caller, so `truex` fails as
  // trailing characters.
  Status literal(const char* word) {
    size_t n = std::strlen(word);
    for (size_t k = 0; k < n; ++k) {
      if (i_ >= s_.size()) return eof("a value");
      if (s_[i_] != word[k]) return err_next("expected ident");
      ++i_;
    }
    return ok();
  }

  // Exact integers: unsigned up to 2^64-1, negative down to -2^63; false
  // for one out of that range, which is read as a floating-point number.
  static bool exact_integer(std::string_view text, bool neg, Value& out) {
    uint64_t acc = 0;
    for (size_t k = neg ? 1 : 0; k < text.size(); ++k) {
      uint64_t dgt = static_cast<uint64_t>(text[k] - '0');
      // Tests for overflow before multiplying. With acc at 1844674407370955161, a next digit 5
      // still fits (2^64-1), while 6 lowers the limit to ...160 and is refused.
      if (acc > (std::numeric_limits<uint64_t>::max() - dgt) / 10) return false;
      acc = acc * 10 + dgt;
    }
    constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    // `-0` is stored as unsigned 0, which keeps `negative_int` strictly below zero.
    if (!neg || acc == 0) {
      out.num = Value::Num::unsigned_int;
      out.u = acc;
      return true;
    }
    if (acc > kMinMagnitude) return false;
    out.num = Value::Num::negative_int;
    // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and negated like the
    // others.
    out.i = acc == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
    return true;
  }

  // Checks the JSON grammar by hand first, because strtod alone would also take forms such as
  // `0x10` or `inf`.
  Status number(Value& out) {
    size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= s_.size()) return eof("a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: `01` is refused at the 1.
      if (i_ < s_.size() && is_ascii_digit(s_[i_])) return err_next("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    } else {
      return err_next("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return eof("a value");
      if (!is_ascii_digit(s_[i_])) return err_next("invalid number");
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof("a value");
      if (!is_ascii_digit(s_[i_])) return err_next("invalid number");
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
    }
    out.type = Type::number;
    out.pos = here();
    // strtod needs a terminating NUL, which a view into the text does not have.
    std::string text(s_.substr(start, i_ - start));
    // A fraction or exponent makes the number floating even when it is whole, as in `1.0` or
    // `1e2`.
    if (!is_float && exact_integer(text, neg, out)) return ok();
    out.num = Value::Num::floating;
    out.d = std::strtod(text.c_str(), nullptr);
    // strtod turns an overflow such as `1e400` into infinity, which JSON cannot express.
    if (!std::isfinite(out.d)) return err_here("number out of range");
    return ok();
  }

  Status hex4(uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return eof("a string");
      int h = ascii_hex_value(s_[i_]);
      if (h < 0) return err_next("invalid escape");
      cp = cp * 16 + static_cast<uint32_t>(h);
      ++i_;
    }
    return ok();
  }

  // Expects s_[i_] == '"'; leaves i_ after the closing quote.
  Status string(std::string& out) {
    ++i_;
    out.clear();
    // The decoded text is never longer than its quoted form (an escape
    // decodes to fewer bytes than it is written with): room for that much
    // means the string never grows.
    size_t end = i_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2u : 1u;
    // A backslash as the text's last byte carries `end` one past the size, hence the min.
    out.reserve(std::min(end, s_.size()) - i_);
    for (;;) {
      size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      std::string_view chunk = s_.substr(run, i_ - run);
      // Runs end only at ASCII bytes or the end of the text, so a multi-byte character is never
      // split between two checks.
      if (!is_valid_utf8(chunk)) return err_here("invalid unicode code point");
      out.append(chunk);
      if (i_ >= s_.size()) return eof("a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return ok();
      }
      if (c != '\\') {
        // Consumed first so that the error points at the control character itself.
        ++i_;
        return err_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++i_;
      TRY(escape(out));
    }
  }

  // After a backslash: the escape's text appended to `out`.
  Status escape(std::string& out) {
    if (i_ >= s_.size()) return eof("a string");
    char e = s_[i_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return ok();
      case 'b':
        out.push_back('\b');
        return ok();
      case 'f':
        out.push_back('\f');
        return ok();
      case 'n':
        out.push_back('\n');
        return ok();
      case 'r':
        out.push_back('\r');
        return ok();
      case 't':
        out.push_back('\t');
        return ok();
      case 'u':
        break;
      default:
        return err_here("invalid escape");
    }
    uint32_t cp;
    TRY(hex4(cp));
    // A low surrogate is valid only as the second half of a pair, read below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return err_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return err_here("unexpected end of hex escape");
      i_ += 2;
      uint32_t lo;
      TRY(hex4(lo));
      if (lo < 0xDC00 || lo > 0xDFFF) return err_here("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    append_utf8(out, cp);
    return ok();
  }

  Status array(Value& out, int depth) {
    out.type = Type::array;
    ++i_;  // '['
    skip_ws();
    // The empty list is settled here because the loop below requires an element in every round.
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out.pos = here();
      return ok();
    }
    for (;;) {
      skip_ws();
      make_room_for_one(out.items);
      out.items.emplace_back();
      // The reference to the last item stays valid during the recursion, which adds only to lists
      // inside that item.
      TRY(value(out.items.back(), depth));
      skip_ws();
      if (i_ >= s_.size()) return eof("a list");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        // Without this test `[1,]` would fail in `value` with the less helpful "expected value".
        if (i_ < s_.size() && s_[i_] == ']') return err_next("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        out.pos = here();
        return ok();
      }
      return err_next("expected `,` or `]`");
    }
  }

  Status object(Value& out, int depth) {
    out.type = Type::object;
    ++i_;  // '{'
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out.pos = here();
      return ok();
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] != '"') return err_next("key must be a string");
      // Built apart and appended only once its value is read. Earlier keys are not looked up, so a
      // repeated key becomes another member.
      Value::Member m;
      TRY(string(m.key));
      m.key_pos = here();
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      if (s_[i_] != ':') return err_next("expected `:`");
      ++i_;
      skip_ws();
      TRY(value(m.value, depth));
      make_room_for_one(out.members);
      out.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return eof("an object");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return err_next("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        out.pos = here();
        return ok();
      }
      return err_next("expected `,` or `}`");
    }
  }
};

}  // namespace

// The tree owns copies of its strings, so `text` need only live for the call.
Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace vorsa::json
