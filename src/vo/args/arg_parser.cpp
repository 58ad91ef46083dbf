/*
 * Turns a word list into Matches by walking the CommandSpec tree, or stops with a ParseExit
 * holding finished text and a status. Parsing recurses once per subcommand level: one Parser
 * carries a single read position through the levels, so a nested command takes up the words where
 * its parent left off. Each value goes through store, which checks it before recording it, and
 * each level ends in finish, the innermost first, where required arguments are tested and defaults
 * filled in. An engaged ParseExit at any step is handed straight up and ends the parse. The help
 * and usage renderers read the same specs, and usage_error puts the usage line of the command
 * concerned into its text.
 */
#include "vo/args/arg_parser.hpp"

#include <algorithm>

namespace vorsa {

namespace {

// substr clamps the length, so an `s` shorter than `p` compares unequal instead of reading past
// its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "--tag <TAG>", "--force", "-o <OUTPUT>" style names for messages.
std::string arg_display(const ArgSpec& a) {
  if (a.positional()) return cat("<", a.value_name, ">");
  std::string out = cat("--", a.long_name);
  if (a.takes_value()) out += cat(" <", a.value_name, ">");
  return out;
}

std::string path_name(const CommandPath& path) {
  std::string out;
  for (const auto* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

// Global arguments declared by the commands above the last one of `path`.
std::vector<const ArgSpec*> inherited_globals(const CommandPath& path) {
  std::vector<const ArgSpec*> out;
  // `i + 1 < size` leaves out the last command, and unlike `size - 1` does not wrap around for an
  // empty path. The pointers lead into the specs' own `args` vectors, so the tree must not change
  // while they are in use.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    for (const auto& a : path[i]->args) {
      if (a.global) out.push_back(&a);
    }
  }
  return out;
}

// Jaro similarity, from 0 (nothing shared) to 1 (equal). For "lsit" and "list" the window is 4 / 2
// - 1 = 1, all 4 characters match, and the pairs s/i and i/s are out of order, giving 2 / 2 = 1
// transposition: (4/4 + 4/4 + 3/4) / 3 = 0.917.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t window = std::max(a.size(), b.size()) / 2;
  // Lengths 0 and 1 halve to 0, so the subtraction is guarded against unsigned wrap-around.
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      // A character of `b` can be claimed once only, so a repeated letter in `a` needs its own
      // partner in `b`.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  size_t j = 0;
  // Walks the matched characters of both words in step. Each match marked one position on either
  // side, so `j` finds a partner for every matched `i` before `b` runs out.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double half_transpositions = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - half_transpositions) / m) / 3.0;
}

// State of one run over one word list. It keeps references to the words and to the root's matches,
// so both must outlive it. The member functions return nullopt to go on and a ParseExit to stop.
class Parser {
 public:
  Parser(const std::vector<std::string>& argv, Matches& root) : words_(argv), root_(root) {}

  std::optional<ParseExit> parse(CommandPath path, Matches& m);

 private:
  std::optional<ParseExit> long_option(const CommandPath& path, Matches& m, std::string_view word);
  std::optional<ParseExit> short_option(const CommandPath& path, Matches& m, std::string_view word);
  std::optional<ParseExit> take(const CommandPath& path, const ArgSpec& a, Matches& m, std::string_view shown,
                                std::optional<std::string_view> joined);
  std::optional<ParseExit> store(const CommandPath& path, const ArgSpec& a, Matches& m, std::string value);
  std::optional<ParseExit> finish(const CommandPath& path, Matches& m, size_t first_word);

  const std::vector<std::string>& words_;
  // Index of the next unread word, shared by all recursion levels; it starts at 1 to pass over the
  // program path.
  size_t pos_ = 1;
  Matches& root_;
};

// Parses the words of the last command in `path` into `m`. Once a subcommand is found, the nested
// call reads all remaining words, so this level has only its own finish left to run.
std::optional<ParseExit> Parser::parse(CommandPath path, Matches& m) {
  const CommandSpec& cmd = *path.back();
  // Kept so that finish can tell whether this command was given any word at all.
  const size_t first_word = pos_;
  std::vector<const ArgSpec*> positionals;
  for (const auto& a : cmd.args) {
    if (a.positional()) positionals.push_back(&a);
  }
  size_t next_positional = 0;
  bool after_separator = false;

  while (pos_ < words_.size()) {
    const std::string& word = words_[pos_++];
    // A lone "-" is too short to count as an option and goes on as an ordinary word. After `--`,
    // words that start with a dash do so too.
    const bool option_like = !after_separator && word.size() > 1 && word[0] == '-';
    if (!after_separator && word == "--") {
      after_separator = true;
      continue;
    }
    if (option_like) {
      auto exit = starts_with(word, "--") ? long_option(path, m, word) : short_option(path, m, word);
      if (exit) return exit;
      continue;
    }
    // Before `--`, a command with subcommands takes any plain word as a subcommand name, so its
    // own positionals can only be filled after the separator.
    if (!after_separator && !cmd.subcommands.empty()) {
      const CommandSpec* sub = cmd.find_subcommand(word);
      if (sub == nullptr) {
        // Hidden subcommands are accepted by find_subcommand but kept out of the suggestions.
        std::vector<std::string_view> names;
        for (const auto& s : cmd.subcommands) {
          if (!s.hidden) names.push_back(s.name);
        }
        auto best = did_you_mean(word, names);
        return usage_error(path, cat("unrecognized subcommand '", word, "'"),
                           best.empty() ? std::string() : cat("a similar subcommand exists: '", best, "'"));
      }
      auto sub_matches = std::make_shared<Matches>(*sub);
      CommandPath sub_path = path;
      sub_path.push_back(sub);
      if (auto exit = parse(sub_path, *sub_matches)) return exit;
      // Attached before finish runs, because finish tests `m.subcommand` for commands that require
      // one.
      m.subcommand = std::move(sub_matches);
      return finish(path, m, first_word);
    }
    if (next_positional >= positionals.size()) {
      return usage_error(path, cat("unexpected argument '", word, "' found"));
    }
    const ArgSpec& a = *positionals[next_positional];
    if (a.last && !after_separator) {
      return usage_error(path, cat("unexpected argument '", word, "' found"),
                         cat("to pass '", word, "' as a value, use '-- ", word, "'"));
    }
    if (auto exit = store(path, a, m, word)) return exit;
    // A `multiple` positional stays current and collects every further plain word, so a positional
    // declared after it is never reached.
    if (!a.multiple) ++next_positional;
  }
  return finish(path, m, first_word);
}

std::optional<ParseExit> Parser::long_option(const CommandPath& path, Matches& m, std::string_view word) {
  const CommandSpec& cmd = *path.back();
  std::string_view body = word.substr(2);
  std::optional<std::string_view> joined;
  // Splits at the first "=" only: `--env=A=B` gives the name "env" and the value "A=B". `--tag=`
  // gives an engaged but empty value, which differs from no joined value.
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    joined = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  // Handled before the declared arguments are looked up, so help is printed even when required
  // arguments are missing. An error in an earlier word still wins, since words are read in order.
  if (body == "help" || (body == "version" && !cmd.version.empty())) {
    if (joined) {
      return usage_error(path, cat("unexpected value '", *joined, "' for '--", body, "' found; no more were expected"));
    }
    if (body == "help") return ParseExit{0, render_help(path), false};
    return ParseExit{0, cat(cmd.name, " ", cmd.version, "\n"), false};
  }
  const ArgSpec* a = cmd.find_long(body);
  if (a == nullptr) {
    // The command's own options come first. The loop has no break, so if several ancestors declare
    // the same name, the one nearest to this command is used.
    for (const auto* g : inherited_globals(path)) {
      if (g->long_name == body) a = g;
    }
  }
  if (a == nullptr) {
    std::vector<std::string_view> names{"help"};
    if (!cmd.version.empty()) names.push_back("version");
    for (const auto& x : cmd.args) {
      if (!x.positional()) names.push_back(x.long_name);
    }
    for (const auto* g : inherited_globals(path)) names.push_back(g->long_name);
    auto best = did_you_mean(body, names);
    return usage_error(path, cat("unexpected argument '", word, "' found"),
                       best.empty() ? std::string() : cat("a similar argument exists: '--", best, "'"));
  }
  // Globals are recorded in the root's matches at whatever depth they appear. A single-valued one
  // given both before and after the subcommand is therefore caught as a repeat by take.
  return take(path, *a, a->global ? root_ : m, cat("--", a->long_name), joined);
}

// Accepts `-o FILE`, `-oFILE` and `-o=FILE`. The caller passes words of at least two characters,
// so `word[1]` exists.
std::optional<ParseExit> Parser::short_option(const CommandPath& path, Matches& m, std::string_view word) {
  const CommandSpec& cmd = *path.back();
  const char c = word[1];
  if (word.size() == 2 && c == 'h') return ParseExit{0, render_help(path), false};
  if (word.size() == 2 && c == 'V' && !cmd.version.empty()) {
    return ParseExit{0, cat(cmd.name, " ", cmd.version, "\n"), false};
  }
  const ArgSpec* a = cmd.find_short(c);
  // Flags cannot be bundled: extra characters after a flag's letter make the whole word an
  // unexpected argument.
  if (a == nullptr || (!a->takes_value() && word.size() > 2)) {
    return usage_error(path, cat("unexpected argument '", word, "' found"));
  }
  std::optional<std::string_view> joined;
  if (word.size() > 2) {
    joined = word.substr(2);
    // Drops one "=" only, so `-o==x` yields "=x".
    if (joined->front() == '=') joined = joined->substr(1);
  }
  return take(path, *a, m, cat("-", c), joined);
}

// Settles where an option's value comes from: nowhere for a flag, the joined text, or the next
// word, which is then consumed. `shown` is the spelling used in the message about a flag given a
// value.
std::optional<ParseExit> Parser::take(const CommandPath& path, const ArgSpec& a, Matches& m, std::string_view shown,
                                      std::optional<std::string_view> joined) {
  if (m.contains(a) && !a.multiple) {
    return usage_error(path, cat("the argument '", arg_display(a), "' cannot be used multiple times"));
  }
  if (!a.takes_value()) {
    if (joined) {
      return usage_error(path, cat("unexpected value '", *joined, "' for '", shown, "' found; no more were expected"));
    }
    m.add(a, std::string());
    return std::nullopt;
  }
  std::string value;
  // Joined text is taken as it stands, so `--tag=--json` is the way to pass a value that begins
  // with a dash. As a separate word only a lone "-" gets through.
  if (joined) {
    value = std::string(*joined);
  } else {
    // A following word that looks like an option is not taken as the value:
    // `--tag --json` means a forgotten tag, not the tag "--json".
    if (pos_ >= words_.size() || (words_[pos_].size() > 1 && words_[pos_][0] == '-')) {
      return usage_error(path, cat("a value is required for '", arg_display(a), "' but none was supplied"));
    }
    value = words_[pos_++];
  }
  return store(path, a, m, std::move(value));
}

// Common end of options and positionals: a value reaches `m` only after its kind's check. An empty
// path is refused here because check_value accepts any path.
std::optional<ParseExit> Parser::store(const CommandPath& path, const ArgSpec& a, Matches& m, std::string value) {
  if (a.kind == ValueKind::path && value.empty()) {
    return usage_error(path, cat("a value is required for '", arg_display(a), "' but none was supplied"));
  }
  if (auto st = check_value(a, value); !st) {
    if (a.kind == ValueKind::text) {
      return usage_error(path, cat("invalid UTF-8 was detected in the value of '", arg_display(a), "'"));
    }
    if (a.kind == ValueKind::choice) {
      auto best = did_you_mean(value, a.choices);
      return usage_error(path,
                         cat("invalid value '", value, "' for '", arg_display(a),
                             "'\n  [possible values: ", join(a.choices, ", "), "]"),
                         best.empty() ? std::string() : cat("a similar value exists: '", best, "'"));
    }
    return usage_error(path, cat("invalid value '", value, "' for '", arg_display(a), "': ", st.error().to_string()));
  }
  m.add(a, std::move(value));
  return std::nullopt;
}

// Closing checks of one command, run when no words are left for it. Defaults must come last: once
// stored they count as contained, and would hide a missing required argument or set off a
// `requires_option` rule.
std::optional<ParseExit> Parser::finish(const CommandPath& path, Matches& m, size_t first_word) {
  const CommandSpec& cmd = *path.back();
  if (cmd.subcommand_required && !m.subcommand) {
    // An unchanged read position means that no word followed the command, not even an option; then
    // the full help replaces the shorter error.
    if (cmd.help_when_empty && pos_ == first_word) {
      return ParseExit{kUsageExitStatus, render_help(path), true};
    }
    std::vector<std::string_view> names;
    for (const auto& s : cmd.subcommands) {
      if (!s.hidden) names.push_back(s.name);
    }
    return usage_error(path, cat("'", path_name(path), "' requires a subcommand but one was not provided\n",
                                 "  [subcommands: ", join(names, ", "), "]"));
  }
  // All missing names are gathered first, so that a single error lists them together.
  std::vector<std::string> missing;
  for (const auto& a : cmd.args) {
    if (a.required && !m.contains(a)) missing.push_back(arg_display(a));
  }
  for (const auto& a : cmd.args) {
    if (a.requires_option.empty() || !m.contains(a)) continue;
    const ArgSpec* other = cmd.find_long(a.requires_option);
    if (other != nullptr && !m.contains(*other)) missing.push_back(arg_display(*other));
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& name : missing) message += cat("\n  ", name);
    return usage_error(path, message);
  }
  // Defaults pass through the same value check at table build time (a test
  // holds every default to it), so they are stored as given.
  for (const auto& a : cmd.args) {
    if (a.default_value && !(a.global ? root_ : m).contains(a)) m.add(a, *a.default_value);
  }
  return std::nullopt;
}

std::string option_column(const ArgSpec& a) {
  if (a.positional()) {
    if (a.last) return cat("[", a.value_name, "]...");
    std::string s = a.required ? cat("<", a.value_name, ">") : cat("[", a.value_name, "]");
    if (a.multiple) s += "...";
    return s;
  }
  // Four spaces stand in for "-o, ", keeping the long names aligned whether or not there is a
  // short one.
  std::string s = a.short_name != 0 ? cat("-", a.short_name, ", ") : std::string("    ");
  s += cat("--", a.long_name);
  if (a.takes_value()) s += cat(" <", a.value_name, ">");
  return s;
}

std::string help_column(const ArgSpec& a) {
  std::string s(a.help);
  if (a.default_value) s += cat(s.empty() ? "" : " ", "[default: ", *a.default_value, "]");
  if (a.kind == ValueKind::choice) s += cat(s.empty() ? "" : " ", "[possible values: ", join(a.choices, ", "), "]");
  return s;
}

// Pads the left column to its widest entry plus two spaces: with widths 6 and 10, the shorter row
// gets 10 - 6 + 2 = 6 spaces. Rows without help text get no padding, and an empty section loses
// its heading too.
void append_rows(std::string& out, std::string_view heading,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += cat("\n", heading, ":\n");
  for (const auto& [left, right] : rows) {
    std::string line = cat("  ", left);
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
}

}  // namespace

// The result holds pointers into `root`, both as the commands and as the keys of the values, so
// the tree must outlive it and stay unchanged.
MatchOutcome match_arguments(const CommandSpec& root, const std::vector<std::string>& argv) {
  Matches matches(root);
  Parser parser(argv, matches);
  if (auto exit = parser.parse({&root}, matches)) return std::move(*exit);
  return matches;
}

std::string render_usage(const CommandPath& path) {
  const CommandSpec& cmd = *path.back();
  std::string out = cat(path_name(path), " [OPTIONS]");
  for (const auto& a : cmd.args) {
    // Required options are spelled out in the usage line; the others are covered by "[OPTIONS]".
    if (!a.positional() && a.required) out += cat(" ", arg_display(a));
  }
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    if (a.last) {
      out += cat(" [-- <", a.value_name, ">...]");
    } else {
      out += a.required ? cat(" <", a.value_name, ">") : cat(" [", a.value_name, "]");
      if (a.multiple) out += "...";
    }
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const CommandPath& path) {
  const CommandSpec& cmd = *path.back();
  std::string out = cat(cmd.about, "\n\nUsage: ", render_usage(path), "\n");

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& s : cmd.subcommands) {
    if (!s.hidden) rows.emplace_back(std::string(s.name), std::string(s.about));
  }
  append_rows(out, "Commands", rows);

  rows.clear();
  for (const auto& a : cmd.args) {
    if (a.positional()) rows.emplace_back(option_column(a), help_column(a));
  }
  append_rows(out, "Arguments", rows);

  rows.clear();
  for (const auto& a : cmd.args) {
    if (!a.positional()) rows.emplace_back(option_column(a), help_column(a));
  }
  for (const auto* g : inherited_globals(path)) rows.emplace_back(option_column(*g), help_column(*g));
  // Help and version have no ArgSpec, so their rows are added by hand under the same version
  // condition the parser uses.
  rows.emplace_back("-h, --help", "Print help");
  if (!cmd.version.empty()) rows.emplace_back("-V, --version", "Print version");
  append_rows(out, "Options", rows);
  return out;
}

ParseExit usage_error(const CommandPath& path, std::string_view message, std::string_view tip) {
  std::string text = cat("error: ", message, "\n");
  if (!tip.empty()) text += cat("\n  tip: ", tip, "\n");
  text += cat("\nUsage: ", render_usage(path), "\n\nFor more information, try '--help'.\n");
  return ParseExit{kUsageExitStatus, std::move(text), true};
}

// Returns an empty view when nothing scores above 0.7; on a tie the earlier candidate stays.
// "stat" picks "start" (0.93) over "status" (0.89). The result points into the candidate's own
// text, not into the vector.
std::string_view did_you_mean(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  double best_score = 0.7;
  for (auto c : candidates) {
    double score = jaro(word, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

}  // namespace vorsa
