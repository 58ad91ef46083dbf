#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/base/utf8.hpp"
#include "lib/history/history_recovery.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/sys/fd.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/control_client.hpp"
#include "vo/failure_labels.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// Standard Base64 (RFC 4648), '=' padded, no line breaks.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// One exchange whose answer is followed by one data frame: the data.
template <class Op>
Result<std::string> capture_exchange(const SessionRecord& record, const Op& operation) {
  UniqueFd fd = TRY(connect(record));
  TRY(exchange(fd.get(), record.id, operation, std::nullopt, "missing response"));
  auto data = TRY(read_answer(fd.get(), operation));
  if (!data) return Error("missing capture data", ErrorKind::eof);
  if (data->frame_type != kDataFrame) return Error("expected capture data", ErrorKind::protocol);
  return std::move(data->payload);
}

Result<std::string> read_screen_txt(const std::string& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  return read_to_end(fd.get());
}

// What the worker left behind once it cannot be asked. A session whose
// worker still runs is never answered from its files: they may be stale.
Result<std::string> persisted_capture(const Paths& paths, const SessionRecord& record, const CaptureArgs& args,
                                      Error exchange_error) {
  if (args.screen && args.plain) {
    auto text = read_screen_txt(paths.screen_txt(record.id));
    if (text) return std::move(*text);
    TRY(check_attachable(record));
    return std::move(text).error().context("worker unavailable and persisted screen.txt cannot be read");
  }
  if (args.screen) {
    // The escape-sequence form of a screen is never stored.
    TRY(check_attachable(record));
    return std::move(exchange_error).context("worker unavailable");
  }
  if (phase_is_live(record.phase) && record.worker_alive()) {
    return std::move(exchange_error)
        .context(
            "capture RPC failed while the worker process is still alive; refusing to return potentially stale "
            "persisted history");
  }
  auto tail = read_persisted_history_tail(record.history_path, args.bytes);
  if (tail) return std::move(*tail);
  TRY(check_attachable(record));
  return std::move(tail).error().context("worker unavailable and persisted history cannot be read");
}

Status write_output_file(const std::string& path, std::string_view data) {
  auto written = [&]() -> Status {
    UniqueFd fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return write_all(fd.get(), data);
  }();
  return std::move(written).context(write_output_label(path));
}

Status cmd_capture(const Invocation& inv, const CaptureArgs& args) {
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  auto captured = args.screen ? capture_exchange(record, op::CaptureScreen{args.plain})
                              : capture_exchange(record, op::Capture{args.bytes});
  const std::string data =
      captured ? std::move(*captured) : TRY(persisted_capture(inv.paths, record, args, std::move(captured).error()));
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
