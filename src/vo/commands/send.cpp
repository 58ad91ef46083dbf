#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "lib/protocol/control_client.hpp"
#include "lib/protocol/frame.hpp"
#include "lib/protocol/worker_reach.hpp"
#include "lib/session/registry.hpp"
#include "lib/sys/deadline.hpp"
#include "lib/sys/fd.hpp"
#include "lib/sys/proc.hpp"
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

// How long a session whose input could not be sent is given to show that
// it ended: a workload killed under the write closes the terminal before
// its worker records the end.
constexpr std::chrono::milliseconds kEndShownWithin{3000};
constexpr std::chrono::milliseconds kEndLookInterval{20};

// What `failure`, met sending input to the session `resolved` found live,
// comes to. A session that ended meanwhile (a kill, its workload's own end)
// fails the send in whatever step met the end: the terminal closed under
// the write, the connection reset, the socket gone with the runtime
// directory. Its record says it ended (or is gone), and that is said. The
// worker's silence is no sign of an end, and is said as it is; a worker
// that died without recording an end leaves the session broken.
Error unless_ended(const Paths& paths, const SessionRecord& resolved, Error failure) {
  if (!phase_is_live(resolved.phase) || failure.kind() == ErrorKind::timed_out || failure.is_os(EAGAIN)) {
    return failure;
  }
  const Deadline deadline = Deadline::after(kEndShownWithin);
  for (;;) {
    const std::string id = resolved.id.to_string();
    auto current = read_session_record(paths, resolved.id);
    std::optional<std::string> state;
    if (!current) {
      if (!error_is_not_found(current.error())) return failure;
      state = "it has been removed";
    } else if (current->phase != Phase::starting && current->phase != Phase::running) {
      state = cat(phase_name(current->phase), "; see `vo status ", id, "`");
    } else if (!current->worker_alive()) {
      // Its worker died without a word (SIGKILL, a crash): broken, not
      // ended, and said as the check before a send says it.
      auto reachable = check_worker_reachable(*current);
      return reachable ? std::move(failure) : std::move(reachable).error();
    }
    if (state) {
      return Error(cat("session ", id, " ended while the input was being sent (", *state,
                       "); some of the input may not have reached it"));
    }
    if (!deadline.sleep_poll("", kEndLookInterval)) return failure;
  }
}

Status cmd_send(const Invocation& inv, const SendArgs& given) {
  const SendArgs args = fix_positionals(given);
  const SessionRecord record = TRY(resolve(inv.paths, args.target));
  // Refused before any input is read.
  if (auto reachable = check_worker_reachable(record); !reachable) {
    return unless_ended(inv.paths, record, std::move(reachable).error());
  }
  const std::string bytes = TRY(input_bytes(args));
  const std::string_view all(bytes);
  for (size_t at = 0; at < all.size(); at += kSendPiece) {
    const std::string_view piece = all.substr(at, std::min(kSendPiece, all.size() - at));
    if (auto sent = send_input(record, piece); !sent) return unless_ended(inv.paths, record, std::move(sent).error());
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
