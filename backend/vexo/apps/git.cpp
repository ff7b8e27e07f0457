/*
 * Runs git as a child process and turns its text output into plain values. run_git builds the
 * environment, hands the arguments to the child runner and repairs and trims what comes back; a
 * failing git or a time-out is an ordinary result with a non-zero code, so callers must look at
 * it. The parsers keep no state and work on text alone.
 */
#include "vexo/apps/git.h"

#include <spdlog/spdlog.h>

#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/child_env.h"
#include "vexo/tools/child_run.h"

namespace vexo::apps {

namespace fs = std::filesystem;

namespace {

// Git reads this as a colon-separated list and refuses any other transport, such as ext, which
// runs a command.
constexpr std::string_view kAllowedProtocols = "file:git:http:https:ssh";

// The order matters: inherited GIT_* entries go first, the fixed settings follow, and the run's
// own variables come last, so they can override the others.
halvo::process::Environment git_environment(const fs::path& folder, const GitRun& run) {
  std::vector<std::string> kept;
  const halvo::process::Environment base = config::child_environment();
  for (const std::string& entry : base.entries()) {
    if (!entry.starts_with("GIT_")) kept.push_back(entry);
  }
  halvo::process::Environment env(std::move(kept));
  env.set("GIT_ALLOW_PROTOCOL", kAllowedProtocols);
  // Git then fails at once when it needs credentials, instead of waiting at a prompt that nobody
  // answers.
  env.set("GIT_TERMINAL_PROMPT", "0");
  if (run.scoped) {
    env.set("GIT_DIR", (folder / ".git").string());
    env.set("GIT_WORK_TREE", folder.string());
  }
  for (const auto& [k, v] : run.env) env.set(k, v);
  return env;
}

}  // namespace

net::awaitable<GitResult> run_git(const fs::path& folder, std::vector<std::string> args, GitRun run) {
  tools::ChildRun child;
  // Copied before the arguments are moved into the child, because the time-out message names it.
  const std::string first = args.empty() ? std::string() : args.front();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // The arguments are logged in full but run.env is not, so a token belongs in the environment.
  spdlog::debug("git {} (in {})", joined, folder.string());
  child.spec.argv.reserve(args.size() + 1);
  child.spec.argv.push_back("git");
  for (auto& a : args) child.spec.argv.push_back(std::move(a));
  child.spec.env = git_environment(folder, run);
  child.spec.cwd = folder;
  child.timeout = run.timeout;
  tools::ChildResult r = co_await tools::run_child(std::move(child));
  GitResult out;
  if (r.timed_out) {
    // Output captured before the time-out is dropped; only the message is returned.
    out.code = 1;
    out.err = "git " + first + " timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run.timeout).count()) + "s";
    co_return out;
  }
  out.code = r.status;
  const std::string o = halvo::text::repair_utf8(r.out);
  // Trimming the front of a status would turn " M a.txt" into "M a.txt", and the unstaged change
  // would then parse as staged.
  out.out = run.trim_output_end_only ? std::string(halvo::text::trim_end(o)) : halvo::text::trimmed(o);
  out.err = halvo::text::trimmed(halvo::text::repair_utf8(r.err));
  co_return out;
}

std::string assistant_git_email() { return automation::env_setting("ASSISTANT_GIT_EMAIL", "vexo@localhost"); }

namespace {

// Letters without a case of their own, such as M, T or U, all read as "modified".
std::string label(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'D': return "deleted";
    case 'R': return "renamed";
    default: return "modified";
  }
}

}  // namespace

std::vector<GitFileStatus> parse_porcelain_line(std::string_view line) {
  if (line.size() < 3) return {{halvo::text::trimmed(line), "unknown", false}};
  std::string code;
  std::string path;
  if (line[2] == ' ') {
    code = std::string(line.substr(0, 2));
    path = halvo::text::trimmed(line.substr(3));
  } else {
    // Without a blank in the third place the line has a single status letter: "M a.txt" is read as
    // code "M " and path "a.txt".
    code = std::string(1, line[0]) + " ";
    path = halvo::text::trimmed(line.substr(2));
  }
  if (code == "??") return {{path, "untracked", false}};
  std::vector<GitFileStatus> out;
  if (code[0] != ' ' && code[0] != '?') out.push_back({path, label(code[0]), true});
  if (code[1] != ' ' && code[1] != '?') out.push_back({path, label(code[1]), false});
  if (out.empty()) out.push_back({path, "modified", false});
  return out;
}

// "3, 1, src/a.c" separated by tabs gives src/a.c with 3 added and 1 removed. A line with fewer or
// more than two tabs is skipped.
std::vector<std::pair<std::string, LineCounts>> parse_numstat(std::string_view out) {
  std::vector<std::pair<std::string, LineCounts>> rows;
  for (const std::string& line : output_lines(out)) {
    const auto t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const auto t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) continue;
    auto count = [](std::string_view s) -> long long {
      if (s == "-") return 0;
      try {
        return std::stoll(std::string(s));
      } catch (const std::exception&) {
        // Text that is no number, or one too large, counts 0 and keeps the row.
        return 0;
      }
    };
    rows.push_back({line.substr(t2 + 1), {count(std::string_view(line).substr(0, t1)),
                                          count(std::string_view(line).substr(t1 + 1, t2 - t1 - 1))}});
  }
  return rows;
}

std::optional<std::vector<std::string>> split_log_line(std::string_view line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Stops after four separators, so a "|||" in the fifth field survives: "a|||b|||c|||d|||e|||f"
  // ends with "e|||f". Empty fields are kept, and "a|||b" gives nothing.
  while (parts.size() < 4) {
    const auto at = line.find("|||", start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(line.substr(start, at - start));
    start = at + 3;
  }
  parts.emplace_back(line.substr(start));
  if (parts.size() != 5) return std::nullopt;
  return parts;
}

std::vector<std::string> output_lines(std::string_view out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= out.size()) {
    const auto nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Carriage returns go before the empty test, so "a\r\n\r\nb" yields just "a" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace vexo::apps
