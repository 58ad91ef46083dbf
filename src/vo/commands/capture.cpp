/*
 * Captures one session's bytes and sends them to one of three places: a file, a JSON document or
 * standard output. The handler resolves the target, fetches the whole capture into memory and then
 * picks the destination, with --output taking precedence over --json. JSON strings must be text,
 * so the bytes travel there as Base64, with a plain copy added when they are valid UTF-8.
 */
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/read/session_capture.hpp"
#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/sys/fd.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// Standard Base64 (RFC 4648), '=' padded, no line breaks.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes yields four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast through unsigned char keeps bytes from 0x80 up from sign-extending into the bits of
  // their neighbours.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // "Man" packs to 0x4D616E, whose six-bit groups 19, 22, 5 and 46 give "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (rest > 0) {
    const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Status write_output_file(const std::string& path, std::string_view data) {
  // The lambda lets a failed open and a failed write leave through one Status, so either gets the
  // same context with the path.
  auto written = [&]() -> Status {
    // The mode applies only when the file is created; an existing file is emptied and keeps its
    // permissions.
    UniqueFd fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return write_all(fd.get(), data);
  }();
  return std::move(written).context(cat("write ", lossy_utf8(path)));
}

Status cmd_capture(const Invocation& inv, const CaptureArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  const std::string data =
      TRY(capture_session(inv.paths, record, {.screen = args.screen, .plain = args.plain, .bytes = args.bytes}));
  if (args.output) return write_output_file(*args.output, data);
  if (inv.json) {
    nlohmann::json doc{
        {"bytes", data.size()}, {"data", base64(data)}, {"encoding", "base64"}, {"id", record.id.to_string()}};
    if (is_valid_utf8(data)) doc["utf8"] = data;
    print_json_line(doc);
    return ok();
  }
  return write_out(data);
}

}  // namespace

Command<CaptureArgs> capture_command() {
  return {{.name = "capture", .about = "Print a session's captured output/scrollback"},
          arg::concat(
              {arg::nested(&CaptureArgs::target, target_args()),
               {
                   arg::size(&CaptureArgs::bytes, {.long_name = "bytes", .value_name = "BYTES"}),
                   arg::path(&CaptureArgs::output, {.long_name = "output", .short_name = 'o', .value_name = "OUTPUT"}),
                   arg::flag(&CaptureArgs::screen,
                             {.long_name = "screen",
                              .help = "Capture the rendered current screen (docs/terminal-state-design.md section 8) "
                                      "instead of raw history bytes -- a \"richer Zembrel preview\" of what the "
                                      "session's screen actually looks like right now, for a few hundred to a few "
                                      "thousand bytes, rather than an arbitrary tail of the byte stream. Ignores "
                                      "--bytes"}),
                   arg::flag(&CaptureArgs::plain,
                             {.long_name = "plain",
                              .requires_option = "screen",
                              .help = "With --screen, emit plain text (`ScreenTracker::contents()`) instead of the "
                                      "paintable escape-sequence form"}),
               }}),
          cmd_capture};
}

}  // namespace vorsa
