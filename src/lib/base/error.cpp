/*
 * Builds errors as a stack of messages with a root kind and errno, and turns that stack into text
 * and back. The root message is stored first and each context is appended, so the readers that
 * show the outermost first walk messages_ backwards. report() lays the chain out over several
 * lines and last_report_chain() undoes that layout, so the prefixes and indent widths in the two
 * must change together.
 */
#include "lib/base/error.hpp"

#include <cstdio>
#include <cstring>

#include "lib/base/ascii.hpp"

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
  // A lone part comes back as it is, with its context messages still separate; several are
  // flattened into one message. No parts at all give an empty message, kind other and errno 0.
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
    // The indent follows a newline even when the next line is blank, so last_report_chain() can
    // tell a blank line inside a message from the empty one before "Caused by:".
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

// Needs at least one message, since c.front() is read unchecked; the public constructor and the
// factories each put one in.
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
      // Causes are numbered from 0, so c[1] prints as "    0: ". That prefix is 7 columns wide,
      // hence the indent of 7.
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

namespace {
// The message of a numbered cause line ("%5zu: " before it), none for
// another line.
std::optional<std::string_view> numbered_cause(std::string_view line) {
  size_t i = line.find_first_not_of(' ');
  // The number is right-aligned in five columns, so its first digit is at index 4 or before: 4 for
  // "0", 3 for "12".
  if (i > 4) return std::nullopt;  // npos too: a blank line
  const size_t digits = i;
  while (i < line.size() && is_ascii_digit(line[i])) ++i;
  if (i == digits || line.substr(i, 2) != ": ") return std::nullopt;
  return line.substr(i + 2);
}
}  // namespace

std::optional<std::string> Error::last_report_chain(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  size_t at = lines.size();
  // Searching from the end finds the latest report; an "Error: " on a message's continuation line
  // is indented and cannot match.
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with("Error: ")) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return std::nullopt;
  // Continuation lines of a message carry the indent its first line had.
  std::vector<std::string> messages;
  size_t i = at;
  // Expects i on the line that holds `first`, and leaves it on the first line without the indent,
  // where the next message may start.
  auto take = [&](std::string_view first, size_t indent) {
    std::string message(first);
    const std::string pad(indent, ' ');
    for (++i; i < lines.size() && lines[i].starts_with(pad); ++i) {
      message += '\n';
      message += lines[i].substr(indent);
    }
    messages.push_back(std::move(message));
  };
  take(lines[at].substr(7), 7);
  if (i + 2 < lines.size() && lines[i].empty() && lines[i + 1] == "Caused by:") {
    i += 2;
    if (!numbered_cause(lines[i])) {
      if (lines[i].starts_with("    ")) take(lines[i].substr(4), 4);
    } else {
      // The first line that is not a numbered cause ends the report, so later log lines stay out
      // of the chain.
      while (i < lines.size()) {
        auto cause = numbered_cause(lines[i]);
        if (!cause) break;
        take(*cause, 7);
      }
    }
  }
  std::string chain;
  for (const std::string& m : messages) {
    if (!chain.empty()) chain += ": ";
    chain += m;
  }
  return chain;
}

}  // namespace vorsa
