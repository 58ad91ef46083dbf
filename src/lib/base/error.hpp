// Error values with a chain of context messages, and Result<T>.
//
// An Error is a root cause (a system errno, or a small ErrorKind with a
// message) wrapped in zero or more context messages. The chain is shown
// outermost first, joined by ": ". A system error's own text reads
// "<strerror text> (os error N)". Callers branch on kind() / os_errno(),
// never on the text.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorsa {

enum class ErrorKind {
  other,
  os,  // root cause is an errno value
  not_found,
  already_exists,
  would_block,
  timed_out,
  eof,
  protocol,       // a peer or file broke the wire or file format
  decode,         // JSON or record decoding failed
  invalid_input,  // bad argument or configuration value
  untrusted,      // a file or directory failed an ownership/type check
  busy,
  poisoned,
  cancelled,
};

class Error {
 public:
  // A plain message with an optional kind.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // A system error: "<strerror> (os error N)".
  static Error os(int errnum);
  // The current errno, wrapped in `context`.
  static Error last_os(std::string context);
  static Error kind(ErrorKind kind, std::string message);
  // Several failures collected into one; the parts are joined by "; ".
  // The root cause (kind, errno) is the first part's.
  static Error composite(const std::vector<Error>& parts);
  // The text of such a composite, for a message that tells of several
  // failures without taking any one's root cause as its own.
  static std::string composite_text(const std::vector<Error>& parts);

  // Wraps this error in an outer context message.
  Error& add_context(std::string message) &;
  Error context(std::string message) &&;
  // Re-labels the root cause, keeping its errno: a lock held elsewhere is
  // EWOULDBLOCK *and* ErrorKind::would_block.
  Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // The errno of a system root cause, else 0.
  int os_errno() const { return errno_; }
  bool is_os(int errnum) const { return errno_ == errnum && errno_ != 0; }

  // Messages outermost first (the root cause last).
  std::vector<std::string> chain() const;
  const std::string& root_message() const { return messages_.front(); }
  const std::string& outermost() const { return messages_.back(); }
  bool has_context() const { return messages_.size() > 1; }

  // The whole chain joined by ": ".
  std::string to_string() const;
  // The fatal report: "Error: <outermost>", then when there are causes a
  // blank line, "Caused by:" and the causes, one per line.
  std::string report() const;
  // Read back: the chain of the last report in `text` (a log that may hold
  // other lines before and after it), joined by ": " as to_string() joins
  // it; none when `text` holds no report.
  static std::optional<std::string> last_report_chain(std::string_view text);

 private:
  template <typename T>
  friend class Result;
  // No message yet: the error slot of a successful Status, which must cost
  // no allocation.
  Error() = default;
  std::vector<std::string> messages_;  // innermost (root) first
  ErrorKind kind_ = ErrorKind::other;
  int errno_ = 0;
};

template <typename T>
class [[nodiscard]] Result;

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Value or Error; a small subset of std::expected.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U, typename = std::enable_if_t<
                            std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                            !std::is_same_v<std::decay_t<U>, Error> && !detail::IsResult<std::decay_t<U>>::value>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T value() && { return std::move(std::get<0>(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return has_value() ? value() : std::move(other); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error error() && { return std::move(std::get<1>(v_)); }

  Result context(std::string message) && {
    if (!has_value()) error().add_context(std::move(message));
    return std::move(*this);
  }
  template <typename F>
  Result with_context(F&& f) && {
    if (!has_value()) error().add_context(std::string(f()));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(const Error& e) : e_(e), ok_(false) {}
  Result(Error&& e) : e_(std::move(e)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  Error& error() & { return e_; }
  const Error& error() const& { return e_; }
  Error error() && { return std::move(e_); }

  Result context(std::string message) && {
    if (!ok_) e_.add_context(std::move(message));
    return std::move(*this);
  }
  template <typename F>
  Result with_context(F&& f) && {
    if (!ok_) e_.add_context(std::string(f()));
    return std::move(*this);
  }

 private:
  Error e_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status ok() { return {}; }

// Builds a string from pieces: cat("open ", path, ": ", n).
namespace detail {
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
template <typename N, typename = std::enable_if_t<std::is_arithmetic_v<N>>>
inline void cat_one(std::string& out, N n) {
  if constexpr (std::is_same_v<N, bool>) {
    out.append(n ? "true" : "false");
  } else {
    out.append(std::to_string(n));
  }
}
}  // namespace detail

template <typename... A>
std::string cat(const A&... a) {
  std::string out;
  (detail::cat_one(out, a), ...);
  return out;
}

// The texts of `parts` (strings or string views) with `separator` between
// each two.
template <typename Parts>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(separator);
    out.append(part);
    first = false;
  }
  return out;
}

}  // namespace vorsa

// Unwraps a Result or returns its error from the enclosing function.
// Works for Result<void> too (the expression then has type void). Each use
// names its temporary apart (__COUNTER__), so that a TRY nested in another's
// expression, or in a lambda there, hides no name of the outer one.
#define TRY(expr) VORSA_TRY_AS_(expr, VORSA_TRY_NAME_(__COUNTER__))
#define VORSA_TRY_NAME_(n) VORSA_TRY_CAT_(vorsa_try_r_, n)
#define VORSA_TRY_CAT_(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses): `r` is the name the temporary is declared under
#define VORSA_TRY_AS_(expr, r)           \
  ({                                     \
    auto&& r = (expr);                   \
    if (!r) return std::move(r).error(); \
    std::move(r).value();                \
  })
// NOLINTEND(bugprone-macro-parentheses)
