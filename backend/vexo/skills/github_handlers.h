// Publishing a project folder to GitHub and reading the state of the user's repositories: the
// push (which the deployment route calls) and four read and pull-request handlers that no tool
// family binds yet. Each has the tool-handler form; expected failures are answered as text,
// most of them beginning "Error"; other API failures are thrown.
//
// The token GITHUB_TOKEN reaches GitHub only in `Authorization` headers: the API's, and git's
// request header for GitHub's web address during the two push commands, given through
// GIT_CONFIG_* variables of their environment. It never enters an argument vector, a remote
// URL, the repository's configuration, a result or a log.
// Thread: the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "net/http.h"
#include "vexo/apps/git.h"
#include "vexo/tools/tool_context.h"

namespace vexo::skills {

// The base address of GitHub's REST API: GITHUB_API_URL of the environment or env file, read
// once, "https://api.github.com" by default; no trailing slash.
const std::string& GITHUB_API();

// The headers of every API call: Authorization "token <GITHUB_TOKEN>", Accept and
// X-GitHub-Api-Version 2022-11-28.
net::Headers _github_headers();

// The commit identity of the assistant's pushes: "Zarel" and ASSISTANT_GIT_EMAIL.
inline constexpr const char* kGithubCommitName = "Zarel";

// git with `args` in `folder` through the applications' git runner (no shell, no inherited
// GIT_* variable, no terminal prompt), with the variables `env` added, bounded by `timeout`.
// `folder` must outlive the call.
net::awaitable<apps::GitResult> _run_git(const std::filesystem::path& folder, std::vector<std::string> args,
                                         std::vector<std::pair<std::string, std::string>> env,
                                         std::chrono::milliseconds timeout);
// The same with no further variables, bounded by 30 s.
net::awaitable<apps::GitResult> _run_git(const std::filesystem::path& folder, std::vector<std::string> args);

// The owner/name of a remote URL of the git host `host`: after the last "host:" (ssh form),
// else after the last "host/", without a trailing ".git"; nothing otherwise.
std::optional<std::string> github_slug_of_url(std::string_view url, std::string_view host);

// The slug of `origin` in `folder` (github_slug_of_url with GitHub's host), or nothing when
// the folder has no such remote.
net::awaitable<std::optional<std::string>> _get_remote_repo(std::filesystem::path folder);

// GET /user → its `login`. Throws on a network failure or an error status (the message is the
// status and the answer's body).
net::awaitable<std::string> _get_github_username();

// The environment that puts the token into git's request header for GitHub's web address, and
// nowhere else: GIT_CONFIG_COUNT, GIT_CONFIG_KEY_0, GIT_CONFIG_VALUE_0.
std::vector<std::pair<std::string, std::string>> github_push_environment(std::string_view token);

// Arguments: path (required), message ("Update from Zarel"), repo_name (""), private (false).
net::awaitable<std::string> handle_github_push(tools::ToolContext& ctx, const boost::json::object& args);
// Arguments: path and title (required), body (""), base ("main"), head ("": the current branch).
net::awaitable<std::string> handle_github_create_pr(tools::ToolContext& ctx, const boost::json::object& args);
// Arguments: limit (10, at most 30).
net::awaitable<std::string> handle_github_list_repos(tools::ToolContext& ctx, const boost::json::object& args);
// Arguments: repo (required; "name" alone is the token user's), workflow, status, limit (5, at
// most 20).
net::awaitable<std::string> handle_github_actions_status(tools::ToolContext& ctx, const boost::json::object& args);
// Arguments: repo (required, as above).
net::awaitable<std::string> handle_github_repo_status(tools::ToolContext& ctx, const boost::json::object& args);

}  // namespace vexo::skills
