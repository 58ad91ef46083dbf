// The parsed command line of `vo`: one record per subcommand, filled by the
// argument parser from each command's declaration (commands/<name>.cpp)
// and handed by value to the command's handler. Records own their values;
// nothing in them refers back to the parser.
//
// Value conventions: texts are valid UTF-8; paths and os-texts are the
// argument's bytes as given (never empty for a path); integers are unsigned
// 64-bit, read strictly in base 10; an enumeration is one of the names of
// its table.
//
// A member's initialiser is the value its argument leaves when not given,
// and help shows it as the argument's default ("[default: TERM]"): each
// default is written here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/base/variant_rows.hpp"
#include "lib/session/limits.hpp"
#include "lib/session/paths.hpp"
#include "lib/session/reported_state.hpp"
#include "vo/args/completion_script.hpp"

namespace vorsa {

// An operating-system string or path, byte for byte.
using OsString = std::string;

// The session a command acts on.
struct TargetArgs {
  std::optional<std::string> selector;  // SESSION
  std::optional<OsString> workspace;    // --workspace
  std::optional<std::string> tag;       // --tag
};

struct LaunchArgs {
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  std::optional<OsString> cwd;
  bool no_skip_permissions = false;
};

struct ListArgs {
  bool running = false;
};

struct StartArgs {
  OsString workspace{kDefaultWorkspace};
  std::string tag{kDefaultTag};
  std::optional<std::string> engine;
  std::optional<std::string> profile;
  std::optional<OsString> cwd;
  std::vector<std::string> env;  // KEY=VALUE, command-line order
  std::optional<std::string> memory;
  std::optional<std::uint64_t> pids;
  std::optional<std::uint64_t> cpu_quota_us;
  std::uint64_t cpu_period_us = kDefaultCpuPeriodUs;
  std::optional<std::uint64_t> history_bytes;
  bool attach = false;
  std::uint64_t startup_timeout_ms = kDefaultStartupTimeoutMs;
  bool no_skip_permissions = false;
  std::vector<OsString> command;  // the words after `--`
};

struct AttachArgs {
  TargetArgs target;
  std::optional<std::uint64_t> history_bytes;
};

struct SendArgs {
  TargetArgs target;
  std::optional<std::string> text;
  bool stdin = false;
  bool hex = false;
  bool enter = false;
};

struct CaptureArgs {
  TargetArgs target;
  std::optional<std::uint64_t> bytes;
  std::optional<OsString> output;
  bool screen = false;
  bool plain = false;
};

struct KillArgs {
  TargetArgs target;
  std::string signal = "TERM";
  std::uint64_t grace_ms = 2000;
};

struct ForgetArgs {
  TargetArgs target;
  bool force = false;
};

struct RenameArgs {
  std::string selector;
  std::optional<OsString> workspace;
  std::optional<std::string> tag;
};

struct StateReportArgs {
  ReportedState state = ReportedState::idle;
};

struct WatchArgs {
  bool jsonl = false;
  bool all = false;
  std::optional<OsString> workspace;
};

struct TranscriptArgs {
  TargetArgs target;
  std::optional<std::uint64_t> last;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> before;
  bool follow = false;
  std::optional<std::uint64_t> max_line_bytes;
};

struct CompletionsArgs {
  CompletionShell shell = CompletionShell::bash;
};

struct QuickAttachArgs {
  std::uint64_t workspace_index = 0;
  std::optional<std::string> session;
};

struct QuickLaunchArgs {
  std::vector<std::string> rest;
};

// `vo message` and its seven subcommands.
struct PaneDeliveryArgs {
  bool pane = false;
  bool or_inbox = false;
  bool raw = false;
};

struct MessageSendArgs {
  std::optional<std::string> to;
  bool all = false;
  std::optional<std::string> to_engine;
  bool queue = false;
  std::string kind = "note";
  std::optional<std::string> data;
  PaneDeliveryArgs delivery;
  std::optional<std::string> from;
  std::string text;
};

struct MessageReplyArgs {
  Uuid message_id;
  PaneDeliveryArgs delivery;
  std::optional<std::string> from;
  std::optional<std::string> data;
  std::optional<std::string> kind;  // absent: the command stamps "reply"
  std::string text;
};

struct MessageInboxArgs {
  bool new_ = false;  // --new
  std::optional<std::string> from;
};

struct MessageLogArgs {
  std::optional<OsString> workspace;
};

struct MessageShowArgs {
  Uuid message_id;
};

struct MessageAckArgs {
  std::vector<Uuid> message_ids;
  bool all = false;
  std::optional<std::string> from;
};

struct MessageGcArgs {
  std::optional<OsString> workspace;
};

// The record of `vo message`: the record of the subcommand given, one
// alternative per subcommand in declaration order.
using MessageArgs = std::variant<MessageSendArgs, MessageReplyArgs, MessageInboxArgs, MessageLogArgs, MessageShowArgs,
                                 MessageAckArgs, MessageGcArgs>;

// The table of subcommands, in declaration order (the order of help and
// completions): each row names the command and the record its handler
// takes (std::monostate for none). A row `ROW(name, Record)` gives
// CommandId::name, the alternative of CommandArgs at the same position, and
// the declaration of `name_command()` (commands/commands.hpp), which
// commands/<name>.cpp defines: the command's declaration, its arguments
// bound to the record's members, and its handler. Adding a command takes a
// row here (with its record above, unless it shares one) and that file.
#define VORSA_VO_COMMANDS(ROW)       \
  ROW(start, StartArgs)              \
  ROW(list, ListArgs)                \
  ROW(snapshot, ListArgs)            \
  ROW(attach, AttachArgs)            \
  ROW(send, SendArgs)                \
  ROW(capture, CaptureArgs)          \
  ROW(status, TargetArgs)            \
  ROW(kill, KillArgs)                \
  ROW(forget, ForgetArgs)            \
  ROW(prune, std::monostate)         \
  ROW(rename, RenameArgs)            \
  ROW(engines, std::monostate)       \
  ROW(profiles, std::monostate)      \
  ROW(launch_spec, LaunchArgs)       \
  ROW(launch_exec, LaunchArgs)       \
  ROW(doctor, std::monostate)        \
  ROW(whoami, std::monostate)        \
  ROW(state_report, StateReportArgs) \
  ROW(message, MessageArgs)          \
  ROW(watch, WatchArgs)              \
  ROW(transcript, TranscriptArgs)    \
  ROW(completions, CompletionsArgs)  \
  ROW(hotkeys, std::monostate)       \
  ROW(quick_attach, QuickAttachArgs) \
  ROW(quick_launch, QuickLaunchArgs)

enum class CommandId {
#define VORSA_COMMAND_ID(name, Record) name,
  VORSA_VO_COMMANDS(VORSA_COMMAND_ID)
#undef VORSA_COMMAND_ID
};

// The record of each subcommand, at the position of its CommandId: two
// commands that share a record (`list` and `snapshot`) are told apart by
// the alternative's index, never by the record's type.
#define VORSA_COMMAND_RECORD(name, Record) , Record
using CommandArgs = VariantOfRows<void VORSA_VO_COMMANDS(VORSA_COMMAND_RECORD)>::type;
#undef VORSA_COMMAND_RECORD

template <CommandId Id>
using ArgsOf = std::variant_alternative_t<static_cast<size_t>(Id), CommandArgs>;

// One parsed subcommand.
struct Commands {
  CommandArgs args;

  CommandId id() const { return static_cast<CommandId>(args.index()); }

  template <CommandId Id>
  static Commands of(ArgsOf<Id> record) {
    return {CommandArgs(std::in_place_index<static_cast<size_t>(Id)>, std::move(record))};
  }
  template <CommandId Id>
  const ArgsOf<Id>& get() const {
    return std::get<static_cast<size_t>(Id)>(args);
  }
};

struct Cli {
  bool json = false;
  std::optional<Commands> command;  // absent: `vo` alone, which lists
};

}  // namespace vorsa
