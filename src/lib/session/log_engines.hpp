// The engines whose agents write conversation logs that `vo transcript`
// reads, and the variables that move those logs: one row per engine.
//
// This is the part that the registry (which home variables a record may
// show), the configuration (where an engine keeps its profile) and the
// traces (keyed by the place the logs lie) need: the engine's name, home
// and where below it, by its own naming of the working directory, its
// agents write. How its records read lies with the log readers
// (agent_events/engine_readers.hpp).
//
// claude writes under its configuration directory, one directory per
// working directory; codex somewhere below its sessions tree, naming the
// working directory in the file's first record; grok one directory per
// working directory, one subdirectory per conversation.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorsa {

// Where the agent of an engine writes the logs of a working directory: a
// directory, searched whole for codex, whose logs name the working
// directory in their first record.
struct LogPlace {
  std::string engine;
  std::string dir;
  // The working directory as the logs at `dir` name it in their first
  // record (codex, whose one tree holds every directory's logs); empty
  // where the directory alone is the working directory's.
  std::string logged_cwd;
  bool operator==(const LogPlace&) const = default;
};

struct LogEngine {
  std::string_view name;           // the session's engine text, exactly
  std::string_view home_variable;  // the variable naming the agent's home
  std::string_view home_default;   // the home below HOME without it
  // Whether the client's own home variable counts where the session's
  // launch set none (grok reads it, the others only the session's).
  bool client_home = false;
  // The place of a working directory (canonical) below the agent's home.
  LogPlace (*place)(const std::string& home, const std::string& cwd) = nullptr;
};

std::span<const LogEngine> log_engines();

// The row of `engine`; null for an engine that writes no log we read.
const LogEngine* log_engine(std::string_view engine);

// The directory name claude gives a working directory: every UTF-16 code
// unit that is not an ASCII letter or digit is "-" ("/home/u/my_proj" is
// "-home-u-my-proj"); the one grok gives it (percent-encoded).
std::string claude_project_name(const std::string& cwd);
std::string grok_cwd_name(const std::string& cwd);

// The home of the engine's agent: the session's home variable (`env`, its
// recorded launch environment), for grok the client's own, else the default
// one below HOME; none when HOME is not known either.
std::optional<std::string> engine_home(const LogEngine& engine, const std::map<std::string, std::string>& env);

// The place of the engine for `cwd`, canonical (links resolved; as given
// when that fails); none for an engine of no row, or when the home it lies
// under is not known.
std::optional<LogPlace> log_place(std::string_view engine, const std::string& cwd,
                                  const std::map<std::string, std::string>& env);

}  // namespace vorsa
