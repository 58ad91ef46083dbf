// The parsed command line of `vo`: one record per subcommand, filled by the
// argument parser from the command table (command_table.hpp) and handed by
// value to the command's handler. Records own their values; nothing in them
// refers back to the parser.
//
// Value conventions: texts are valid UTF-8; paths and os-texts are the
// argument's bytes as given (never empty for a path); integers are unsigned
// 64-bit, read strictly in base 10.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/uuid.hpp"
#include "lib/session/limits.hpp"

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

inline constexpr std::uint64_t kDefaultStartupTimeoutMs = 10000;
inline constexpr std::uint64_t kDefaultGraceMs = 2000;

struct StartArgs {
  OsString workspace = ".";
  std::string tag = "default";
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
  std::uint64_t grace_ms = kDefaultGraceMs;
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

enum class ReportedState { idle, waiting, working };
const char* reported_state_name(ReportedState s);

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

enum class CompletionShell { bash, elvish, fish, powershell, zsh };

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

using MessageCommand = std::variant<MessageSendArgs, MessageReplyArgs, MessageInboxArgs, MessageLogArgs,
                                    MessageShowArgs, MessageAckArgs, MessageGcArgs>;

struct MessageArgs {
  MessageCommand command;
};

// The subcommands, in declaration order (the order of help and completions).
enum class CommandId {
  start,
  list,
  snapshot,
  attach,
  send,
  capture,
  status,
  kill,
  forget,
  prune,
  rename,
  engines,
  profiles,
  launch_spec,
  launch_exec,
  doctor,
  whoami,
  state_report,
  message,
  watch,
  transcript,
  completions,
  hotkeys,
  quick_attach,
  quick_launch,
};

// The record of one subcommand; std::monostate for the commands that take no
// arguments of their own (prune, engines, profiles, doctor, whoami, hotkeys).
using CommandArgs = std::variant<std::monostate, StartArgs, ListArgs, AttachArgs, SendArgs, CaptureArgs, TargetArgs,
                                 KillArgs, ForgetArgs, RenameArgs, LaunchArgs, StateReportArgs, MessageArgs, WatchArgs,
                                 TranscriptArgs, CompletionsArgs, QuickAttachArgs, QuickLaunchArgs>;

struct Commands {
  CommandId id;
  CommandArgs args;
};

struct Cli {
  bool json = false;
  std::optional<Commands> command;  // absent: `vo` alone, which lists
};

}  // namespace vorsa
