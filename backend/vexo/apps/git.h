// The one git runner of the applications: git as a child process without a shell, in the
// application folder, with an environment that no inherited GIT_* variable changes, and the
// parsers of the outputs that the git routes read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace vexo::apps {

inline constexpr std::chrono::seconds kGitTimeout{30};
inline constexpr std::chrono::seconds kGitNetworkTimeout{60};

struct GitRun {
  // Scoped: GIT_DIR and GIT_WORK_TREE name the folder's own repository, so that git never
  // looks above it. Plain: git finds the repository itself.
  bool scoped = true;
  std::chrono::milliseconds timeout = kGitTimeout;
  // Only the end of the standard output is trimmed (the porcelain status keeps the leading
  // blanks of its first line).
  bool trim_output_end_only = false;
  // Further variables of this run (a token of a push).
  std::vector<std::pair<std::string, std::string>> env;
};

struct GitResult {
  int code = 0;
  std::string out;
  std::string err;
  bool ok() const { return code == 0; }
  // The standard output, or the error output when it is empty.
  const std::string& out_or_err() const { return out.empty() ? err : out; }
  // The error output, or the standard output when it is empty.
  const std::string& err_or_out() const { return err.empty() ? out : err; }
};

// Runs git with `args` in `folder`. Its environment: the children's environment less every
// GIT_* variable, then GIT_ALLOW_PROTOCOL (file, git, http, https, ssh only), GIT_TERMINAL_PROMPT
// 0, the scoped variables and the run's own. Outputs are UTF-8 (invalid bytes replaced) without
// surrounding white space. At the time-out the whole process group ends and the result is code
// 1 with the error "git {first argument} timed out after {seconds}s". Throws std::system_error
// when git cannot be started.
net::awaitable<GitResult> run_git(const std::filesystem::path& folder, std::vector<std::string> args,
                                  GitRun run = {});

// The e-mail of the assistant's own commits: the setting ASSISTANT_GIT_EMAIL (environment or
// env file), "vexo@localhost" by default; their name is "Vexo".
inline constexpr const char* kAssistantGitName = "Vexo";
std::string assistant_git_email();

struct GitFileStatus {
  std::string path;
  std::string status;  // "added", "deleted", "renamed", "modified", "untracked", "unknown"
  bool staged = false;
  bool operator==(const GitFileStatus&) const = default;
};

// The entries of one line of `git status --porcelain`: a staged and an unstaged one when both
// letters say so, one otherwise.
std::vector<GitFileStatus> parse_porcelain_line(std::string_view line);

struct LineCounts {
  long long added = 0;
  long long removed = 0;
};
// "added<TAB>removed<TAB>path" lines of --numstat ("-" counts 0); other lines are left out.
std::vector<std::pair<std::string, LineCounts>> parse_numstat(std::string_view out);

// "a|||b|||c|||d|||e": the five fields, or nothing when the line has another number of parts
// (the fifth takes the rest of the line).
std::optional<std::vector<std::string>> split_log_line(std::string_view line);

// The non-empty lines of an output.
std::vector<std::string> output_lines(std::string_view out);

}  // namespace vexo::apps
