#include "vexo/skills/github_handlers.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <boost/json.hpp>

#include "net/client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/apps/catalogue.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/office/base64.h"
#include "vexo/tools/registry.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr auto kApiTimeout = std::chrono::seconds(15);
constexpr std::string_view kDefaultMessage = "Update from Zarel";
// Never committed by a push: the folder of the local deployment record.
constexpr std::string_view kLocalOnly = ":(exclude).vercel";

// Each "/"-separated part of a slug percent-encoded as one path segment.
std::string slug_path(std::string_view slug) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = slug.find('/', start);
    out += net::url_encode(slug.substr(start, slash == std::string_view::npos ? slug.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string web_address(std::string_view slug) { return apps::github_web_url() + "/" + std::string(slug); }

std::string remote_address(std::string_view slug) { return apps::github_web_url() + "/" + slug_path(slug) + ".git"; }

// One API call: GITHUB_API + `path` (already encoded) with the query, 15 s.
// Callers pass named values only (no temporaries inside a co_await expression).
net::awaitable<net::ClientResponse> api_call(std::string_view method, const std::string& path,
                                             const net::QueryItems& query, const json::object* body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = net::with_query(GITHUB_API() + path, query);
  req.headers = _github_headers();
  req.timeout = kApiTimeout;
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = json::serialize(*body);
  }
  net::ClientResponse res = co_await net::http_client().fetch(std::move(req));
  co_return res;
}

[[noreturn]] void raise_status(const net::ClientResponse& res) {
  throw std::runtime_error("GitHub API answered " + std::to_string(res.status) + ": " + res.body);
}

json::value parsed(const net::ClientResponse& res) {
  boost::system::error_code ec;
  json::value v = json::parse(res.body, ec);
  if (ec) throw std::runtime_error("GitHub API answered " + std::to_string(res.status) + " with a body that is not JSON");
  return v;
}

// A text field, or `fallback` when absent, null or not text.
std::string text_of(const json::object& o, std::string_view key, std::string_view fallback = "") {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return std::string(v->as_string());
}

// A number field written as text, or `fallback`.
std::string count_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v != nullptr && v->is_int64()) return std::to_string(v->as_int64());
  if (v != nullptr && v->is_uint64()) return std::to_string(v->as_uint64());
  return "0";
}

const json::object& object_or_empty(const json::value& v) {
  static const json::object empty;
  return v.is_object() ? v.as_object() : empty;
}

// The `ref` of the object under `key` (a pull request's head or base).
std::string ref_of(const json::object& pr, std::string_view key) {
  const json::value* side = pr.if_contains(key);
  return side != nullptr ? text_of(object_or_empty(*side), "ref") : std::string();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// "name" alone is the token user's repository.

// "name" alone is a repository of the token's user.
net::awaitable<std::string> owned_slug(std::string repo) {
  if (repo.find('/') == std::string::npos) {
    std::string login = co_await _get_github_username();
    repo = login + "/" + repo;
  }
  co_return repo;
}

std::string folder_name(const fs::path& folder) {
  fs::path p = folder.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace

const std::string& GITHUB_API() {
  static const std::string url = [] {
    std::string s = automation::env_setting("GITHUB_API_URL", "https://api.github.com");
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }();
  return url;
}

net::Headers _github_headers() {
  net::Headers h;
  h.set("Authorization", "token " + config::settings().GITHUB_TOKEN);
  h.set("Accept", "application/vnd.github+json");
  h.set("X-GitHub-Api-Version", "2022-11-28");
  return h;
}

net::awaitable<apps::GitResult> _run_git(const fs::path& folder, std::vector<std::string> args,
                                         std::vector<std::pair<std::string, std::string>> env,
                                         std::chrono::milliseconds timeout) {
  apps::GitRun run;
  run.timeout = timeout;
  run.env = std::move(env);
  apps::GitResult r = co_await apps::run_git(folder, std::move(args), std::move(run));
  co_return r;
}

net::awaitable<apps::GitResult> _run_git(const fs::path& folder, std::vector<std::string> args) {
  return _run_git(folder, std::move(args), {}, apps::kGitTimeout);
}

std::optional<std::string> github_slug_of_url(std::string_view url, std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string slug;
  const std::string colon = std::string(host) + ":";
  const std::string slash = std::string(host) + "/";
  if (const auto at = url.rfind(colon); at != std::string_view::npos) {
    slug = std::string(url.substr(at + colon.size()));
  } else if (const auto at2 = url.rfind(slash); at2 != std::string_view::npos) {
    slug = std::string(url.substr(at2 + slash.size()));
  } else {
    return std::nullopt;
  }
  if (slug.ends_with(".git")) slug.resize(slug.size() - 4);
  if (slug.empty()) return std::nullopt;
  return slug;
}

net::awaitable<std::optional<std::string>> _get_remote_repo(fs::path folder) {
  std::optional<std::string> slug;
  try {
    std::vector<std::string> args{"remote", "get-url", "origin"};
    apps::GitResult r = co_await _run_git(folder, std::move(args));
    if (r.ok() && !r.out.empty()) slug = github_slug_of_url(r.out, apps::github_host());
  } catch (const std::system_error& e) {
    spdlog::debug("git remote get-url failed: {}", e.what());
  }
  co_return slug;
}

net::awaitable<std::string> _get_github_username() {
  const std::string path = "/user";
  const net::QueryItems none;
  net::ClientResponse res = co_await api_call("GET", path, none, nullptr);
  if (!res.ok()) raise_status(res);
  json::value v = parsed(res);
  std::string login = text_of(object_or_empty(v), "login");
  if (login.empty()) throw std::runtime_error("GitHub API answered /user without a login");
  co_return login;
}

std::vector<std::pair<std::string, std::string>> github_push_environment(std::string_view token) {
  const std::string credentials = "x-access-token:" + std::string(token);
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "http." + apps::github_web_url() + "/.extraheader"},
          {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + office::base64_encode(credentials)}};
}

net::awaitable<std::string> handle_github_push(tools::ToolContext&, const json::object& args) {
  const std::string path = tools::string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  const fs::path folder(path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) co_return "Error: Directory not found: " + path;
  std::string message = tools::string_arg(args, "message", kDefaultMessage);
  if (message.empty()) message = kDefaultMessage;
  const std::string repo_name = tools::string_arg(args, "repo_name");
  const bool is_private = tools::bool_arg(args, "private", false);

  std::vector<std::string> notes;
  if (!fs::exists(folder / ".git", ec)) {
    // A new repository starts on the user's configured first branch, else on GitHub's "main".
    std::vector<std::string> ask{"config", "--get", "init.defaultBranch"};
    apps::GitResult configured = co_await _run_git(folder, std::move(ask));
    std::vector<std::string> init{"init", "--quiet"};
    if (configured.out.empty()) init.push_back("--initial-branch=main");
    apps::GitResult made = co_await _run_git(folder, std::move(init));
    if (!made.ok()) co_return "Error initializing git repo: " + made.err_or_out();
    notes.push_back("Initialized git repo.");
  }

  // The local deployment record (.vercel) holds the site's database password: it stays home.
  std::vector<std::string> add{"add", "-A", "--", ".", std::string(kLocalOnly)};
  apps::GitResult staged = co_await _run_git(folder, std::move(add));
  if (!staged.ok()) spdlog::debug("git add -A in {}: {}", folder.string(), staged.err);
  std::vector<std::string> porcelain{"status", "--porcelain", "--", ".", std::string(kLocalOnly)};
  apps::GitResult status = co_await _run_git(folder, std::move(porcelain));
  if (status.out.empty()) {
    notes.push_back("No changes to commit — working tree is clean.");
  } else {
    const std::string email = apps::assistant_git_email();
    std::vector<std::pair<std::string, std::string>> identity{{"GIT_AUTHOR_NAME", kGithubCommitName},
                                                              {"GIT_AUTHOR_EMAIL", email},
                                                              {"GIT_COMMITTER_NAME", kGithubCommitName},
                                                              {"GIT_COMMITTER_EMAIL", email}};
    std::vector<std::string> commit_args{"commit", "--message=" + message};
    apps::GitResult commit = co_await _run_git(folder, std::move(commit_args), std::move(identity), apps::kGitTimeout);
    if (!commit.ok()) co_return "Error committing: " + commit.err_or_out();
    notes.push_back("Committed: " + message);
  }

  const std::string token = config::settings().GITHUB_TOKEN;
  if (token.empty()) co_return "Error: GITHUB_TOKEN is not configured. Add it in Settings.";

  std::optional<std::string> slug = co_await _get_remote_repo(folder);
  if (!slug) {
    const std::string name = repo_name.empty() ? folder_name(folder) : repo_name;
    const std::string owner = co_await _get_github_username();
    const json::object body{{"name", name}, {"private", is_private}, {"auto_init", false}};
    const std::string repos = "/user/repos";
    const net::QueryItems none;
    net::ClientResponse made = co_await api_call("POST", repos, none, &body);
    if (made.status == 422) {
      spdlog::info("Repo {} may already exist, continuing...", name);
    } else if (made.status >= 300) {
      co_return "Error creating repo: " + std::to_string(made.status) + " — " + made.body;
    } else {
      notes.push_back("Created GitHub repo: " + owner + "/" + name);
    }
    slug = owner + "/" + name;
    std::vector<std::string> add_remote{"remote", "add", "origin", remote_address(*slug)};
    apps::GitResult added = co_await _run_git(folder, std::move(add_remote));
    if (!added.ok()) co_return "Error adding remote: " + added.err_or_out();
  } else {
    std::vector<std::string> set_url{"remote", "set-url", "origin", remote_address(*slug)};
    apps::GitResult set = co_await _run_git(folder, std::move(set_url));
    if (!set.ok()) co_return "Error setting remote: " + set.err_or_out();
  }

  std::vector<std::string> rev_parse{"rev-parse", "--abbrev-ref", "HEAD"};
  apps::GitResult head = co_await _run_git(folder, std::move(rev_parse));
  std::string branch = head.ok() ? head.out : std::string();
  if (branch.empty() || branch == "HEAD") branch = "main";

  std::vector<std::string> push{"push", "-u", "origin", branch};
  std::vector<std::pair<std::string, std::string>> credentials = github_push_environment(token);
  apps::GitResult pushed = co_await _run_git(folder, std::move(push), credentials, apps::kGitNetworkTimeout);
  if (!pushed.ok() && (pushed.err.find("no upstream branch") != std::string::npos ||
                       pushed.err.find("rejected") != std::string::npos)) {
    std::vector<std::string> again{"push", "--set-upstream", "origin", branch};
    pushed = co_await _run_git(folder, std::move(again), credentials, apps::kGitNetworkTimeout);
  }
  if (!pushed.ok()) co_return "Error pushing: " + pushed.err_or_out();

  const std::string web = web_address(*slug);
  notes.push_back("Pushed to **" + *slug + "** (branch: `" + branch + "`)");
  notes.push_back(web);

  const std::string project = folder_name(folder);
  json::object section{{"repoSlug", *slug}, {"url", web}, {"defaultBranch", branch}};
  co_await net::offload([&] {
    try {
      projects::update_project_metadata(project, "github", section);
    } catch (const std::exception& e) {
      spdlog::debug("GitHub push of {}: registry not updated: {}", project, e.what());
    }
  });
  co_return join_lines(notes);
}

net::awaitable<std::string> handle_github_create_pr(tools::ToolContext&, const json::object& args) {
  const std::string path = tools::string_arg(args, "path");
  const std::string title = tools::string_arg(args, "title");
  if (path.empty() || title.empty()) co_return "Error: path and title are required";
  const fs::path folder(path);
  std::optional<std::string> slug = co_await _get_remote_repo(folder);
  if (!slug) co_return "Error: No GitHub remote found. Push the repo first with github_push.";
  std::string head = tools::string_arg(args, "head");
  if (head.empty()) {
    std::vector<std::string> rev_parse{"rev-parse", "--abbrev-ref", "HEAD"};
    apps::GitResult r = co_await _run_git(folder, std::move(rev_parse));
    head = r.out;
  }
  std::string base = tools::string_arg(args, "base", "main");
  if (base.empty()) base = "main";
  const json::object body{{"title", title}, {"body", tools::string_arg(args, "body")}, {"head", head}, {"base", base}};
  const std::string pulls = "/repos/" + slug_path(*slug) + "/pulls";
  const net::QueryItems none;
  net::ClientResponse res = co_await api_call("POST", pulls, none, &body);
  if (res.status >= 300) co_return "Error creating PR: " + std::to_string(res.status) + " — " + res.body;
  json::value v = parsed(res);
  const json::object& pr = object_or_empty(v);
  co_return "PR #" + count_of(pr, "number") + " created: " + text_of(pr, "html_url");
}

net::awaitable<std::string> handle_github_list_repos(tools::ToolContext&, const json::object& args) {
  const long long limit = std::clamp<long long>(tools::int_arg(args, "limit", 10), 1, 30);
  const net::QueryItems query{{"sort", "updated"}, {"per_page", std::to_string(limit)}, {"direction", "desc"}};
  const std::string list_path = "/user/repos";
  net::ClientResponse res = co_await api_call("GET", list_path, query, nullptr);
  if (!res.ok()) raise_status(res);
  json::value v = parsed(res);
  if (!v.is_array() || v.as_array().empty()) co_return "No repositories found.";
  const json::array& repos = v.as_array();
  std::vector<std::string> lines{"**Your repositories** (" + std::to_string(repos.size()) + "):", ""};
  for (const json::value& item : repos) {
    const json::object& r = object_or_empty(item);
    const json::value* priv = r.if_contains("private");
    std::string line = "- **" + text_of(r, "full_name") + "** " +
                       (priv != nullptr && priv->is_bool() && priv->as_bool() ? "(private)" : "(public)");
    const std::string description = text_of(r, "description");
    if (!description.empty()) line += " — " + description;
    lines.push_back(std::move(line));
  }
  co_return join_lines(lines);
}

net::awaitable<std::string> handle_github_actions_status(tools::ToolContext&, const json::object& args) {
  std::string repo = tools::string_arg(args, "repo");
  if (repo.empty()) co_return "Error: repo is required";
  repo = co_await owned_slug(std::move(repo));
  const std::string workflow = tools::string_arg(args, "workflow");
  const std::string status = tools::string_arg(args, "status");
  const long long limit = std::clamp<long long>(tools::int_arg(args, "limit", 5), 1, 20);
  const std::string path = "/repos/" + slug_path(repo) +
                     (workflow.empty() ? "/actions/runs" : "/actions/workflows/" + net::url_encode(workflow) + "/runs");
  net::QueryItems query{{"per_page", std::to_string(limit)}};
  if (!status.empty()) query.emplace_back("status", status);
  net::ClientResponse res = co_await api_call("GET", path, query, nullptr);
  if (res.status == 404) {
    co_return "Repository or workflow not found: " + repo + (workflow.empty() ? "" : " / " + workflow);
  }
  if (!res.ok()) raise_status(res);
  json::value v = parsed(res);
  const json::value* list = object_or_empty(v).if_contains("workflow_runs");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) {
    std::string text = "No workflow runs found in **" + repo + "**";
    if (!workflow.empty()) text += " for workflow `" + workflow + "`";
    if (!status.empty()) text += " with status `" + status + "`";
    co_return text + ".";
  }
  const json::array& runs = list->as_array();
  std::vector<std::string> lines{"**GitHub Actions — " + repo + "** (" + std::to_string(runs.size()) +
                                     (runs.size() == 1 ? " run" : " runs") + "):",
                                 ""};
  for (const json::value& item : runs) {
    const json::object& run = object_or_empty(item);
    const std::string state = text_of(run, "status", "unknown");
    const std::string conclusion = text_of(run, "conclusion");
    std::string icon = state == "completed" ? "✅" : state == "in_progress" ? "🔄" : state == "queued" ? "⏳" : "❓";
    if (state == "completed" && conclusion == "failure") icon = "❌";
    if (state == "completed" && conclusion == "cancelled") icon = "⚪";
    std::string head = icon + " **" + text_of(run, "name", "Unknown") + "** — " + state;
    if (!conclusion.empty()) head += " (" + conclusion + ")";
    lines.push_back(std::move(head));
    const std::string sha = text_of(run, "head_sha", "?");
    lines.push_back("   Branch: `" + text_of(run, "head_branch", "?") + "` | Commit: `" + sha.substr(0, 7) +
                    "` | Started: " + text_of(run, "run_started_at"));
    const std::string url = text_of(run, "html_url");
    if (!url.empty()) lines.push_back("   " + url);
    lines.emplace_back();
  }
  co_return join_lines(lines);
}

net::awaitable<std::string> handle_github_repo_status(tools::ToolContext&, const json::object& args) {
  std::string repo = tools::string_arg(args, "repo");
  if (repo.empty()) co_return "Error: repo is required";
  repo = co_await owned_slug(std::move(repo));
  const std::string base = "/repos/" + slug_path(repo);
  const net::QueryItems none;
  net::ClientResponse res = co_await api_call("GET", base, none, nullptr);
  if (res.status == 404) co_return "Repository not found: " + repo;
  if (!res.ok()) raise_status(res);
  json::value info_value = parsed(res);
  const json::object& info = object_or_empty(info_value);

  const std::string branches_path = base + "/branches";
  const net::QueryItems branches_query{{"per_page", "10"}};
  net::ClientResponse branches_res = co_await api_call("GET", branches_path, branches_query, nullptr);
  const std::string pulls_path = base + "/pulls";
  const net::QueryItems pulls_query{{"state", "open"}, {"per_page", "5"}};
  net::ClientResponse pulls_res = co_await api_call("GET", pulls_path, pulls_query, nullptr);
  json::array branches;
  json::array pulls;
  boost::system::error_code ec;
  if (branches_res.status == 200) {
    json::value b = json::parse(branches_res.body, ec);
    if (!ec && b.is_array()) branches = std::move(b.as_array());
  }
  if (pulls_res.status == 200) {
    json::value p = json::parse(pulls_res.body, ec);
    if (!ec && p.is_array()) pulls = std::move(p.as_array());
  }

  const json::value* priv = info.if_contains("private");
  std::vector<std::string> lines{
      "**" + text_of(info, "full_name", repo) + "** " +
          (priv != nullptr && priv->is_bool() && priv->as_bool() ? "(private)" : "(public)"),
      "Default branch: `" + text_of(info, "default_branch") + "`",
      "Stars: " + count_of(info, "stargazers_count") + " | Forks: " + count_of(info, "forks_count")};
  const std::string description = text_of(info, "description");
  if (!description.empty()) lines.push_back("Description: " + description);
  if (!branches.empty()) {
    std::string names;
    for (const json::value& b : branches) {
      if (!names.empty()) names += ", ";
      names += "`" + text_of(object_or_empty(b), "name") + "`";
    }
    lines.emplace_back();
    lines.push_back("**Branches** (" + std::to_string(branches.size()) + "): " + names);
  }
  lines.emplace_back();
  if (!pulls.empty()) {
    lines.push_back("**Open PRs** (" + std::to_string(pulls.size()) + "):");
    for (const json::value& p : pulls) {
      const json::object& pr = object_or_empty(p);
      lines.push_back("- #" + count_of(pr, "number") + " " + text_of(pr, "title") + " (`" + ref_of(pr, "head") +
                      "` → `" + ref_of(pr, "base") + "`)");
    }
  } else {
    lines.push_back("No open pull requests.");
  }
  lines.emplace_back();
  lines.push_back(web_address(repo));
  co_return join_lines(lines);
}

}  // namespace vexo::skills
