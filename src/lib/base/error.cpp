#include "lib/base/error.hpp"

#include <cstdio>
#include <cstring>

namespace vorsa {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) { messages_.push_back(std::move(message)); }

Error Error::os(int errnum) {
  Error e;
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  e.messages_.push_back(cat(text, " (os error ", errnum, ")"));
  e.kind_ = ErrorKind::os;
  e.errno_ = errnum;
  return e;
}

Error Error::last_os(std::string context) {
  int saved = errno;
  return os(saved).context(std::move(context));
}

Error Error::kind(ErrorKind kind, std::string message) { return Error(std::move(message), kind); }

std::string Error::composite_text(const std::vector<Error>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += "; ";
    joined += p.to_string();
  }
  return joined;
}

Error Error::composite(const std::vector<Error>& parts) {
  if (parts.size() == 1) return parts.front();
  Error e(composite_text(parts));
  if (!parts.empty()) {
    e.kind_ = parts.front().kind_;
    e.errno_ = parts.front().errno_;
  }
  return e;
}

Error& Error::add_context(std::string message) & {
  messages_.push_back(std::move(message));
  return *this;
}

Error Error::context(std::string message) && {
  messages_.push_back(std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::chain() const { return {messages_.rbegin(), messages_.rend()}; }

std::string Error::to_string() const {
  std::string out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

namespace {
// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string Error::report() const {
  std::vector<std::string> c = chain();
  std::string out = "Error: ";
  append_indented(out, c.front(), 7);
  out += "\n";
  if (c.size() > 1) {
    out += "\nCaused by:\n";
    if (c.size() == 2) {
      out += "    ";
      append_indented(out, c[1], 4);
      out += "\n";
    } else {
      for (size_t i = 1; i < c.size(); ++i) {
        char idx[32];
        std::snprintf(idx, sizeof idx, "%5zu: ", i - 1);
        out += idx;
        append_indented(out, c[i], 7);
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace vorsa
