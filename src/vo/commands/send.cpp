#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lib/protocol/control_client.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "lib/sys/fd.hpp"
#include "vo/args/argument_groups.hpp"
#include "vo/commands/commands.hpp"
#include "vo/hex_input.hpp"
#include "vo/output.hpp"
#include "vo/session_list.hpp"

namespace vorsa {

namespace {

// The most one send request carries: the largest frame payload.
constexpr size_t kSendPiece = kMaxFrameBytes;

// The grammar fills SESSION first: a lone word given with --workspace or
// --tag is the text, and the options choose the session.
SendArgs fix_positionals(SendArgs args) {
  if (!args.text && !args.stdin && args.target.selector && (args.target.workspace || args.target.tag)) {
    args.text = std::move(args.target.selector);
    args.target.selector.reset();
  }
  return args;
}

Result<std::string> input_bytes(const SendArgs& args) {
  std::string bytes;
  if (args.stdin) {
    bytes = TRY(read_to_end(STDIN_FILENO).context("read standard input"));
  } else if (args.text) {
    bytes = *args.text;
  }
  if (args.hex) bytes = TRY(decode_hex_input(bytes));
  if (args.enter) bytes.push_back('\n');
  if (bytes.empty()) return Error("no bytes to send", ErrorKind::invalid_input);
  return bytes;
}

Status cmd_send(const Invocation& inv, const SendArgs& given) {
  const SendArgs args = fix_positionals(given);
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  // Refused before any input is read.
  TRY(check_worker_reachable(record));
  const std::string bytes = TRY(input_bytes(args));
  const std::string_view all(bytes);
  for (size_t at = 0; at < all.size(); at += kSendPiece) {
    const std::string_view piece = all.substr(at, std::min(kSendPiece, all.size() - at));
    TRY(send_input(record, piece));
  }
  if (inv.json) print_json_line(nlohmann::json{{"bytes", bytes.size()}, {"id", record.id.to_string()}});
  return ok();
}

}  // namespace

Command<SendArgs> send_command() {
  return {{.name = "send", .about = "Send input to a session without attaching"},
          arg::concat({arg::nested(&SendArgs::target, target_args()),
                       {
                           arg::text(&SendArgs::text, {.value_name = "TEXT"}),
                           arg::flag(&SendArgs::stdin, {.long_name = "stdin"}),
                           arg::flag(&SendArgs::hex, {.long_name = "hex"}),
                           arg::flag(&SendArgs::enter, {.long_name = "enter"}),
                       }}),
          cmd_send};
}

}  // namespace vorsa
