/*
 * Generates completion scripts for five shells from the tree of command specs. The tree is first
 * flattened into nodes, one per visible command, and edges, one per subcommand name or alias; a
 * writer per shell then puts both into that shell's syntax. The generated scripts follow the typed
 * words along the edges, pass over option values, stop at a bare --, and offer the words of the
 * node they reach. Nodes hold views into the specs, so the specs must outlive them.
 */
#include "vo/args/completion_script.hpp"

#include <vector>

namespace vorsa {

namespace {

// One word a command accepts as an option.
struct OptionWord {
  std::string word;  // "--tag", "-o", "--help"
  bool takes_value = false;
  bool path_value = false;
  std::vector<std::string_view> values;  // fixed values of the option, if any
  std::string_view help;
};

// One visible command of the tree, flattened for the script writers. Every
// script walks the words typed so far from "vo" through the subcommand
// names (skipping option values) to find the node whose candidates apply.
struct Node {
  std::string key;    // "vo", "vo__message__send"
  std::string shown;  // "vo message send"
  std::vector<OptionWord> options;
  std::vector<std::pair<std::string_view, std::string_view>> subcommands;  // name, about
  std::vector<std::string_view> positional_values;
};

struct SubcommandEdge {
  std::string from, word, to;  // node keys and the subcommand word (names and aliases)
};

struct Tree {
  std::vector<Node> nodes;
  std::vector<SubcommandEdge> edges;
};

OptionWord option_word(const ArgSpec& a, std::string word) {
  return {std::move(word), a.takes_value(), a.kind == ValueKind::path, a.choices, a.help};
}

// Adds the node for cmd, then recurses into its visible subcommands. The globals are passed by
// value, so a command's own global options reach its descendants but not its siblings. The
// pointers refer into cmd.args, which must stay in place during the walk.
void collect(const CommandSpec& cmd, const std::string& key, const std::string& shown,
             std::vector<const ArgSpec*> globals, bool root, Tree& tree) {
  Node node{key, shown, {}, {}, {}};
  for (const auto& a : cmd.args) {
    if (a.global) globals.push_back(&a);
  }
  for (const auto& a : cmd.args) {
    if (a.positional()) {
      for (auto v : a.choices) node.positional_values.push_back(v);
      continue;
    }
    // Already in globals from the first loop; listing it here too would offer it twice.
    if (a.global) continue;
    if (a.short_name != 0) node.options.push_back(option_word(a, cat("-", a.short_name)));
    node.options.push_back(option_word(a, cat("--", a.long_name)));
  }
  for (const auto* g : globals) node.options.push_back(option_word(*g, cat("--", g->long_name)));
  node.options.push_back({"-h", false, false, {}, "Print help"});
  node.options.push_back({"--help", false, false, {}, "Print help"});
  if (root && !cmd.version.empty()) {
    node.options.push_back({"-V", false, false, {}, "Print version"});
    node.options.push_back({"--version", false, false, {}, "Print version"});
  }
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) node.subcommands.emplace_back(sub.name, sub.about);
  }
  // Pushed before the recursion, so a parent precedes its children in the scripts. The node is a
  // local until here because deeper calls can reallocate tree.nodes.
  tree.nodes.push_back(std::move(node));
  for (const auto& sub : cmd.subcommands) {
    // A hidden command gets neither edge nor node, so its descendants drop out as well, and typing
    // its name leaves the walk at the parent.
    if (sub.hidden) continue;
    // Keys chain the names: vo, then vo__message, then vo__message__send.
    std::string sub_key = cat(key, "__", sub.name);
    tree.edges.push_back({key, std::string(sub.name), sub_key});
    // An alias leads to the same node as the name but is not offered as a candidate.
    for (auto alias : sub.aliases) tree.edges.push_back({key, std::string(alias), sub_key});
    collect(sub, sub_key, cat(shown, " ", sub.name), globals, false, tree);
  }
}

Tree build_tree(const CommandSpec& root) {
  Tree tree;
  collect(root, std::string(root.name), std::string(root.name), {}, true, tree);
  return tree;
}

// A word offered at a node, with what a shell that describes its
// candidates shows beside it.
struct Offer {
  std::string_view word;
  std::string_view about;              // empty: nothing to show
  const OptionWord* option = nullptr;  // the option, when the word is one
};

// Every word offered at a node: options, subcommand names, fixed positional
// values.
std::vector<Offer> offers(const Node& n) {
  // The offers point into n, both the option words and the option pointers, so n must outlive the
  // result.
  std::vector<Offer> out;
  // The reference matters: a copy of o would die after its turn and leave word and option
  // dangling.
  for (const auto& o : n.options) out.push_back({o.word, o.help, &o});
  // The option stays null here, which is how the fish and PowerShell writers tell plain words from
  // options.
  for (const auto& [name, about] : n.subcommands) out.push_back({name, about});
  for (auto v : n.positional_values) out.push_back({v, {}});
  return out;
}

// The words alone, for the shells that show no descriptions.
std::vector<std::string> candidate_words(const Node& n) {
  std::vector<std::string> out;
  for (const Offer& o : offers(n)) out.emplace_back(o.word);
  return out;
}

// POSIX-shell single quoting: bash and zsh.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside these quotes, so the string is closed, an escaped quote
      // written, and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single quotes where a quote is written twice: elvish and PowerShell.
std::string doubled_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // For example, it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string join_quoted(const std::vector<std::string>& words, std::string (*quote)(std::string_view)) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += quote(w);
  }
  return out;
}

// Every script walks the typed words with the same table, keyed by
// "{node}:{word}": a subcommand word steps into its node, and an option
// that takes a value skips the word after it. Each shell writes an entry
// in its own form, one line (or arm) each: the steps, then `between` (what
// the shell needs to start the second part, if anything), then the skips.
using StepLine = std::string (*)(const std::string& key, const std::string& to);
using SkipLine = std::string (*)(const std::string& key);

// For vo message send, step gets the key vo__message:send and the target vo__message__send. A skip
// gets only a key, since the walk stays at its node. With the node in the key, a word counts only
// where that command accepts it.
std::string walk_table(const Tree& t, StepLine step, std::string_view between, SkipLine skip) {
  std::string s;
  for (const auto& tr : t.edges) s += step(cat(tr.from, ":", tr.word), tr.to);
  s += between;
  for (const auto& n : t.nodes) {
    for (const auto& o : n.options) {
      // Options without a value need no entry: a word that matches nothing leaves the walk where
      // it is.
      if (o.takes_value) s += skip(cat(n.key, ":", o.word));
    }
  }
  return s;
}

// The arms of `case "${cmd}:${word}"` shared by the bash and zsh scripts;
// both shells take the "(pattern)" form.
std::string sh_walk_arms(const Tree& t) {
  return walk_table(
      t,
      [](const std::string& key, const std::string& to) {
        return cat("            (", sh_quote(key), ") cmd=", sh_quote(to), " ;;\n");
      },
      "", [](const std::string& key) { return cat("            (", sh_quote(key), ") skip=1 ;;\n"); });
}

// How a bash-family script answers at one node.
struct ShDialect {
  std::string_view prev_test;  // the test of the previous word, before the quoted option
  std::string (*fixed_values)(const std::vector<std::string>&);  // complete one of these
  std::string_view path_value;                                   // complete a file name
  std::string_view free_value;                                   // offer nothing
  std::string (*candidates)(const std::vector<std::string>&);    // assign the node's words to opts
};

// Writes one case arm per node. The tests for options that take a value come first and their
// actions return, so opts is set only when the previous word is not such an option. For a free
// value of --tag, bash gets: if [[ "$prev" == '--tag' ]]; then return 0; fi.
std::string sh_node_arms(const Tree& t, const ShDialect& d) {
  std::string s;
  for (const auto& n : t.nodes) {
    s += cat("        (", sh_quote(n.key), ")\n");
    for (const auto& o : n.options) {
      if (!o.takes_value) continue;
      std::string action;
      if (!o.values.empty()) {
        action = d.fixed_values(std::vector<std::string>(o.values.begin(), o.values.end()));
      } else {
        action = std::string(o.path_value ? d.path_value : d.free_value);
      }
      s += cat("            if ", d.prev_test, sh_quote(o.word), " ]]; then ", action, "; fi\n");
    }
    s += cat("            ", d.candidates(candidate_words(n)), "\n            ;;\n");
  }
  return s;
}

// For shells that split one string into words themselves; the words must hold no whitespace, or
// they would come apart.
std::string space_joined(const std::vector<std::string>& words) {
  return join_quoted(words, [](std::string_view w) { return std::string(w); });
}

// The loop stops short of COMP_CWORD, since the word under the cursor is still being typed and
// must not move the walk. compgen -W splits its quoted list and keeps the words that start with
// the typed one. When COMPREPLY ends up empty, bashdefault and default let bash try its own
// completion, then file names.
std::string bash_script(const Tree& t) {
  const ShDialect bash{
      "[[ \"$prev\" == ",
      [](const std::vector<std::string>& v) {
        return cat("COMPREPLY=( $(compgen -W ", sh_quote(space_joined(v)), " -- \"$cur\") ); return 0");
      },
      "COMPREPLY=( $(compgen -f -- \"$cur\") ); return 0",
      "return 0",
      [](const std::vector<std::string>& v) { return cat("opts=", sh_quote(space_joined(v))); },
  };
  return cat(
      "# bash completion for vo\n"
      "_vo() {\n"
      "    local cur prev cmd word skip i opts\n"
      "    COMPREPLY=()\n"
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "    prev=\"\"\n"
      "    if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n"
      "    cmd=\"vo\"\n"
      "    skip=0\n"
      "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      "        word=\"${COMP_WORDS[i]}\"\n"
      "        if (( skip )); then skip=0; continue; fi\n"
      "        if [[ \"$word\" == \"--\" ]]; then break; fi\n"
      "        case \"${cmd}:${word}\" in\n",
      sh_walk_arms(t),
      "        esac\n"
      "    done\n"
      "    case \"${cmd}\" in\n",
      sh_node_arms(t, bash),
      "    esac\n"
      "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
      "    return 0\n"
      "}\n"
      "complete -F _vo -o bashdefault -o default vo\n");
}

// zsh counts words from 1 and words[1] is the program, so the walk begins at 2. Words are quoted
// one by one because compadd takes them as separate arguments. The ending covers two ways of
// loading: autoloaded, the file runs as the body of _vo and must call the function it has just
// defined; sourced, it registers _vo if compdef exists.
std::string zsh_script(const Tree& t) {
  const ShDialect zsh{
      "[[ $prev == ",
      [](const std::vector<std::string>& v) { return cat("compadd -- ", join_quoted(v, sh_quote), "; return"); },
      "_files; return",
      "return 1",
      [](const std::vector<std::string>& v) { return cat("opts=(", join_quoted(v, sh_quote), ")"); },
  };
  return cat(
      "#compdef vo\n"
      "\n"
      "_vo() {\n"
      "    local cmd=vo word cur prev\n"
      "    local -i i skip=0\n"
      "    local -a opts\n"
      "    cur=${words[CURRENT]}\n"
      "    prev=${words[CURRENT-1]}\n"
      "    for (( i = 2; i < CURRENT; i++ )); do\n"
      "        word=${words[i]}\n"
      "        if (( skip )); then skip=0; continue; fi\n"
      "        [[ $word == -- ]] && break\n"
      "        case \"${cmd}:${word}\" in\n",
      sh_walk_arms(t),
      "        esac\n"
      "    done\n"
      "    case $cmd in\n",
      sh_node_arms(t, zsh),
      "    esac\n"
      "    compadd -- \"${opts[@]}\"\n"
      "}\n"
      "\n"
      "if [[ ${funcstack[1]} == _vo ]]; then\n"
      "    _vo \"$@\"\n"
      "elif (( ${+functions[compdef]} )); then\n"
      "    compdef _vo vo\n"
      "fi\n");
}

// The flags of fish's `complete` that name an option and what its value is.
std::string fish_option(const OptionWord& o) {
  // The length tells the forms apart: -o has two characters and gives -s o, while --tag gives -l
  // tag.
  std::string flags = o.word.size() == 2 ? cat(" -s ", o.word.substr(1)) : cat(" -l ", o.word.substr(2));
  if (!o.takes_value) return flags;
  // -r demands a value and -F allows file names again, which the script's own complete -c vo -f
  // turned off; -x demands a value and offers no files.
  if (o.values.empty()) return flags + (o.path_value ? " -r -F" : " -x");
  return cat(flags, " -x -a ", fish_quote(space_joined(std::vector<std::string>(o.values.begin(), o.values.end()))));
}

// Each offer becomes its own complete line, guarded by a condition that compares the node printed
// by __vo_command. commandline -opc yields the tokens before the cursor without the current one;
// the first, the program name, is dropped.
std::string fish_script(const Tree& t) {
  std::string s =
      "# fish completion for vo\n"
      "function __vo_command\n"
      "    set -l words (commandline -opc)\n"
      "    set -e words[1]\n"
      "    set -l cmd vo\n"
      "    set -l skip 0\n"
      "    for word in $words\n"
      "        if test $skip -eq 1\n"
      "            set skip 0\n"
      "            continue\n"
      "        end\n"
      "        if test \"$word\" = --\n"
      "            break\n"
      "        end\n"
      "        switch \"$cmd:$word\"\n";
  s += walk_table(
      t,
      [](const std::string& key, const std::string& to) {
        return cat("            case ", fish_quote(key), "\n                set cmd ", to, "\n");
      },
      "",
      [](const std::string& key) {
        return cat("            case ", fish_quote(key), "\n                set skip 1\n");
      });
  s += "        end\n"
       "    end\n"
       "    echo $cmd\n"
       "end\n"
       "\n"
       "complete -c vo -f\n";
  for (const auto& n : t.nodes) {
    const std::string cond = cat("-n ", fish_quote(cat("test (__vo_command) = ", n.key)));
    for (const Offer& offer : offers(n)) {
      // An option is declared through flags so that fish knows its form and its value; other words
      // go in through -a. Help at the root gives: complete -c vo -n 'test (__vo_command) = vo' -s
      // h -d 'Print help'.
      s +=
          cat("complete -c vo ", cond, offer.option ? fish_option(*offer.option) : cat(" -a ", fish_quote(offer.word)));
      if (!offer.about.empty()) s += cat(" -d ", fish_quote(offer.about));
      s += "\n";
    }
  }
  return s;
}

// The walk table becomes two elvish maps: transitions gives the next node, value-options marks the
// words whose successor is skipped. The slice [1..-1] leaves out the program name and the last
// word, the one being completed. The script puts out the node's whole list and leaves matching to
// elvish.
std::string elvish_script(const Tree& t) {
  std::string s =
      "# elvish completion for vo\n"
      "set edit:completion:arg-completer[vo] = {|@words|\n"
      "    var transitions = [\n";
  s += walk_table(
      t,
      [](const std::string& key, const std::string& to) {
        return cat("        &", doubled_quote(key), "=", doubled_quote(to), "\n");
      },
      "    ]\n    var value-options = [\n",
      [](const std::string& key) { return cat("        &", doubled_quote(key), "=$true\n"); });
  s += "    ]\n    var candidates = [\n";
  for (const auto& n : t.nodes) {
    s += cat("        &", doubled_quote(n.key), "=[", join_quoted(candidate_words(n), doubled_quote), "]\n");
  }
  s += "    ]\n"
       "    var command = 'vo'\n"
       "    var skip = $false\n"
       "    for word $words[1..-1] {\n"
       "        if $skip {\n"
       "            set skip = $false\n"
       "        } elif (eq $word '--') {\n"
       "            break\n"
       "        } elif (has-key $transitions $command':'$word) {\n"
       "            set command = $transitions[$command':'$word]\n"
       "        } elif (has-key $value-options $command':'$word) {\n"
       "            set skip = $true\n"
       "        }\n"
       "    }\n"
       "    if (has-key $candidates $command) {\n"
       "        all $candidates[$command]\n"
       "    }\n"
       "}\n";
  return s;
}

// PowerShell ignores case by default, so the script uses ordinal comparers, -ceq and
// -CaseSensitive: -V and -v must stay different words. An element that ends at or after the cursor
// ends the walk, which keeps the word being typed out of it. The typed prefix is filtered in the
// script itself.
std::string powershell_script(const Tree& t) {
  std::string s =
      "# PowerShell completion for vo\n"
      "using namespace System.Management.Automation\n"
      "\n"
      "Register-ArgumentCompleter -Native -CommandName 'vo' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $transitions = [System.Collections.Generic.Dictionary[string,string]]::new([StringComparer]::Ordinal)\n";
  s += walk_table(
      t,
      [](const std::string& key, const std::string& to) {
        return cat("    $transitions[", doubled_quote(key), "] = ", doubled_quote(to), "\n");
      },
      "    $valueOptions = [System.Collections.Generic.HashSet[string]]::new([StringComparer]::Ordinal)\n",
      [](const std::string& key) { return cat("    [void]$valueOptions.Add(", doubled_quote(key), ")\n"); });
  s += "    $command = 'vo'\n"
       "    $skip = $false\n"
       "    $elements = $commandAst.CommandElements\n"
       "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
       "        $element = $elements[$i]\n"
       "        if ($element.Extent.EndOffset -ge $cursorPosition) { break }\n"
       "        $word = $element.Extent.Text\n"
       "        if ($skip) { $skip = $false; continue }\n"
       "        if ($word -ceq '--') { break }\n"
       "        $key = \"${command}:${word}\"\n"
       "        if ($transitions.ContainsKey($key)) { $command = $transitions[$key] }\n"
       "        elseif ($valueOptions.Contains($key)) { $skip = $true }\n"
       "    }\n"
       "    $completions = @(switch -CaseSensitive ($command) {\n";
  for (const auto& n : t.nodes) {
    s += cat("        ", doubled_quote(n.key), " {\n");
    for (const Offer& o : offers(n)) {
      // CompletionResult refuses an empty tooltip, so a word without a description serves as its
      // own.
      s += cat("            [CompletionResult]::new(", doubled_quote(o.word), ", ", doubled_quote(o.word),
               ", [CompletionResultType]::", o.option ? "ParameterName" : "ParameterValue", ", ",
               doubled_quote(o.about.empty() ? o.word : o.about), ")\n");
    }
    // Without break, PowerShell would go on to test the remaining arms.
    s += "            break\n        }\n";
  }
  s += "    })\n"
       "    $completions.Where{ $_.CompletionText.StartsWith($wordToComplete, [StringComparison]::Ordinal) } |\n"
       "        Sort-Object -Property ListItemText\n"
       "}\n";
  return s;
}

}  // namespace

// The tree views root, which must stay alive through the call; the returned script owns its text.
// The switch has no default, so a compiler that checks enum switches can report an unhandled
// shell, and a value outside the enumerators gives an empty script.
std::string completion_script(const CommandSpec& root, CompletionShell shell) {
  const Tree tree = build_tree(root);
  switch (shell) {
    case CompletionShell::bash:
      return bash_script(tree);
    case CompletionShell::elvish:
      return elvish_script(tree);
    case CompletionShell::fish:
      return fish_script(tree);
    case CompletionShell::powershell:
      return powershell_script(tree);
    case CompletionShell::zsh:
      return zsh_script(tree);
  }
  return {};
}

}  // namespace vorsa
