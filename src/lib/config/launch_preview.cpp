/*
 * Resolves a launch from the configuration into a plain value, then renders that value as text or
 * JSON, or turns it into a spawn plan. The three consumers take the preview alone and never go
 * back to the configuration, so what is shown and what is run share the same argv, directory and
 * environment edits.
 */
#include "lib/config/launch_preview.hpp"

#include "lib/base/json.hpp"
#include "lib/base/utf8.hpp"
#include "lib/config/text.hpp"
#include "lib/session/paths.hpp"

namespace vorsa {

Result<LaunchPreview> build_launch_preview(const Paths& paths, const LaunchChoice& choice) {
  Config config = TRY(Config::load(paths));
  LaunchRequest request;
  request.workspace = TRY(canonical_workspace("."));
  request.engine = choice.engine;
  request.profile = choice.profile;
  request.cwd = choice.cwd;
  ResolvedLaunch resolved = TRY(config.resolve(request));

  LaunchPreview p;
  p.engine = std::move(resolved.engine);
  p.profile = std::move(resolved.profile);
  p.argv = std::move(resolved.argv);
  // Appended at the end, so a non-empty resolved argv keeps its first word, which launch_plan
  // takes as the program.
  if (!choice.no_skip_permissions) {
    p.argv.insert(p.argv.end(), resolved.skip_permissions_argv.begin(), resolved.skip_permissions_argv.end());
  }
  // A directory that cannot be made canonical is shown as resolved.
  Result<std::string> canonical = canonical_workspace(resolved.cwd);
  p.cwd = canonical ? std::move(*canonical) : std::move(resolved.cwd);
  p.env_set = std::move(resolved.env);
  p.env_unset = std::move(resolved.env_unset);
  return p;
}

std::string launch_preview_text(const LaunchPreview& p) {
  std::string out = cat("engine: ", p.engine, "\n");
  if (p.profile) out += cat("profile: ", *p.profile, "\n");
  out += cat("cwd: ", lossy_utf8(p.cwd), "\n");
  out += "argv: ";
  // Quoting each word keeps the boundaries visible: the words a and "b c" print as a 'b c'.
  for (size_t i = 0; i < p.argv.size(); ++i) out += cat(i ? " " : "", shell_quote(p.argv[i]));
  out += "\n";
  for (const auto& [name, value] : p.env_set) out += cat("env set:   ", name, "=", value, "\n");
  out += cat("env unset: ", p.env_unset.size(), " vars (");
  for (size_t i = 0; i < p.env_unset.size(); ++i) out += cat(i ? " " : "", p.env_unset[i]);
  out += ")\n";
  return out;
}

Result<nlohmann::json> launch_preview_json(const LaunchPreview& p) {
  // The text form replaces bad bytes, but a reader of the JSON would then get the name of a
  // different directory, so this form refuses instead.
  if (!is_valid_utf8(p.cwd))
    return Error(cat("launch working directory ", lossy_utf8(p.cwd), " is not valid UTF-8"), ErrorKind::invalid_input);
  nlohmann::json j = nlohmann::json::object();
  j["argv"] = p.argv;
  j["cwd"] = p.cwd;
  j["engine"] = p.engine;
  j["env_set"] = nlohmann::json(p.env_set);
  j["env_unset"] = p.env_unset;
  j["profile"] = p.profile ? nlohmann::json(*p.profile) : nlohmann::json(nullptr);
  return j;
}

Result<SpawnPlan> launch_plan(const LaunchPreview& preview) {
  // Both argv[0] and begin() + 1 below need at least one word.
  if (preview.argv.empty()) return Error("resolved launch has an empty argv", ErrorKind::invalid_input);
  SpawnPlan plan;
  plan.program = preview.argv[0];
  plan.args.assign(preview.argv.begin() + 1, preview.argv.end());
  plan.env = edited_environment(preview.env_set, preview.env_unset);
  // Read from the edited environment, not from this process's own, so a PATH set or unset by the
  // launch decides where its program is looked up.
  const std::optional<std::string> path = env_value(*plan.env, "PATH");
  plan.candidates = program_candidates(plan.program, path ? &*path : nullptr);
  plan.cwd = preview.cwd;
  return plan;
}

}  // namespace vorsa
