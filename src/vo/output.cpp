#include "vo/output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "api/read/listings.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/session/paths.hpp"
#include "lib/sys/file_status.hpp"

namespace vorsa {

namespace {

// The errno of the first failed write: a later flush of an empty buffer
// succeeds even though bytes were lost before it.
int g_first_write_errno = 0;

Error output_error(int errnum) { return Error::os(errnum).context("write standard output"); }

// One line on standard error; what it quotes of elsewhere is shown, not obeyed.
void print_error_line(std::string_view prefix, std::string_view line) {
  const std::string text = visible_controls(cat(prefix, line, "\n"));
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

Status write_out(std::string_view text) {
  if (text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return ok();
  const int errnum = errno != 0 ? errno : EIO;
  if (g_first_write_errno == 0) g_first_write_errno = errnum;
  return output_error(errnum);
}

// A failed write is remembered and reported by finish_output.
void print_out(std::string_view text) { (void)write_out(text); }

void print_text(std::string_view text) { print_out(visible_controls(text)); }

void print_notice(std::string_view line) { print_error_line("vo: ", line); }

void print_error(const Error& error) { print_error_line("vo: ", error.to_string()); }

void print_warning(std::string_view line) { print_error_line("vorsa: ", line); }

Status finish_output() {
  if (std::fflush(stdout) != 0) {
    const int errnum = errno != 0 ? errno : EIO;
    return output_error(g_first_write_errno != 0 ? g_first_write_errno : errnum);
  }
  if (g_first_write_errno != 0) return output_error(g_first_write_errno);
  return ok();
}

bool reader_went_away(const Error& error) {
  if (!error.is_os(EPIPE)) return false;
  // The EPIPE could be a worker's socket's: ask standard output itself,
  // which gives EPIPE only as a pipe or a socket. A pipe without readers
  // polls as an error, a socket whose peer closed as hung up.
  const auto st = stat_fd(STDOUT_FILENO);
  if (!st || !(S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode))) return false;
  struct pollfd out {
    STDOUT_FILENO, 0, 0
  };
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void print_json_document(const nlohmann::json& document) { print_out(json::to_pretty(document)); }

void print_json_document(const nlohmann::ordered_json& document) { print_out(json::to_pretty(document)); }

void print_json_line(const nlohmann::json& value) { print_out(json::to_compact(value) + "\n"); }

Status print_session_listing(const Paths& paths, bool running) {
  print_json_document(TRY(snapshot_json(paths, running)));
  return ok();
}

std::string pad_right(std::string_view text, size_t width) {
  const size_t chars = utf8_code_points(text);
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  const size_t chars = utf8_code_points(text);
  return cat(std::string(chars < width ? width - chars : 0, ' '), text);
}

}  // namespace vorsa
