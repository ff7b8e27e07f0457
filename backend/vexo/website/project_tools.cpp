// manage_project_data (the item store's routes on the backend's own address) and git_status
// (a project folder's git state, a first commit made when it has no repository).
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/apps/git.h"
#include "vexo/config/settings.h"
#include "vexo/routers/common.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/project_names.h"
#include "vexo/website/website.h"

namespace vexo::website {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string fence(const std::string& body) { return "```\n" + body + "\n```"; }
std::string json_block(const json::value& v) { return "```json\n" + indented_json(v, false) + "\n```"; }

// One path segment: percent-encoded, and a segment of dots written encoded so that it never
// steps up the path.
std::string segment(std::string_view s) {
  // ".." becomes "%2E%2E", while "v1.2" holds other characters and goes through url_encode(), as
  // does an empty string.
  const bool dots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  if (dots) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return net::url_encode(s);
}

// Reads a count from the store's answer: a missing key, a value that is no number or an answer
// that is no object gives 0, and 2.9 becomes 2.
long long count_of(const json::value& v, std::string_view key) {
  if (!v.is_object()) return 0;
  const auto* n = v.as_object().if_contains(key);
  if (n == nullptr) return 0;
  if (n->is_int64()) return n->as_int64();
  if (n->is_uint64()) return static_cast<long long>(n->as_uint64());
  if (n->is_double()) return static_cast<long long>(n->as_double());
  return 0;
}

}  // namespace

// Turns the action into one HTTP request, sends it and words the answer; refused arguments, failed
// connections and HTTP errors come back as text too. args is held by reference across the awaits,
// and items points into it, so the caller must keep it alive until the coroutine ends.
net::awaitable<std::string> handle_manage_project_data(tools::ToolContext&, const json::object& args) {
  const std::string project_name = tools::string_arg(args, "project_name");
  const std::string collection = tools::string_arg(args, "collection");
  const std::string action = tools::string_arg(args, "action");
  if (project_name.empty() || collection.empty() || action.empty())
    co_return "Error: project_name, collection, and action are required.";
  const fs::path projects_dir = config::settings().PROJECTS_DIR;
  // Runs off the loop. The URL takes the resolved name, not the given one, so "Shop" can reach the
  // folder "shop".
  const tools::ResolvedProject resolved = co_await net::offload([&] {
    return tools::resolve_project_name(project_name, projects_dir);
  });
  if (!resolved.error.empty()) co_return resolved.error;

  const std::string item_id = tools::string_arg(args, "item_id");
  // Data that is absent or no object is sent as {}, so create and update have a body in either
  // case.
  json::value data = json::object{};
  if (const auto* d = args.if_contains("data"); d != nullptr && d->is_object()) data = *d;
  const json::array* items = nullptr;
  if (const auto* i = args.if_contains("items"); i != nullptr && i->is_array()) items = &i->as_array();

  net::ClientRequest req;
  const std::string base = "http://127.0.0.1:" + std::to_string(config::settings().BACKEND_PORT) +
                           "/api/projects/" + segment(resolved.name) + "/collections/" + segment(collection);
  // With an empty item_id this is the collection's address plus "/"; the needs_item check below
  // returns before it can be sent.
  const std::string item_url = base + "/" + segment(item_id);
  bool needs_item = false;
  if (action == "list") {
    req.url = base;
  } else if (action == "get") {
    needs_item = true;
    req.url = item_url;
  } else if (action == "create") {
    req.method = "POST";
    req.url = base;
    req.body = json::serialize(json::object{{"data", data}});
  } else if (action == "update") {
    needs_item = true;
    req.method = "PUT";
    req.url = item_url;
    req.body = json::serialize(json::object{{"data", data}});
  } else if (action == "delete") {
    needs_item = true;
    req.method = "DELETE";
    req.url = item_url;
  } else if (action == "clear") {
    // The same method as delete but on the collection's address: the URL alone decides between one
    // item and all of them.
    req.method = "DELETE";
    req.url = base;
    req.timeout = std::chrono::seconds(60);
  } else if (action == "seed") {
    if (items == nullptr || items->empty()) co_return "Error: 'items' array is required for 'seed' action.";
    req.method = "POST";
    req.url = base + "/seed";
    req.body = json::serialize(json::object{{"items", *items}});
    req.timeout = std::chrono::seconds(60);
  } else {
    co_return "Error: Unknown action '" + action + "'. Use: list, get, create, update, delete, clear, seed.";
  }
  // Checked after the branches, so an unknown action is reported as such first, and only get,
  // update and delete ask for an id.
  if (needs_item && item_id.empty()) co_return "Error: item_id is required for '" + action + "' action.";
  for (const auto& [k, v] : local_auth_headers()) req.headers.set(k, v);
  if (!req.body.empty()) req.headers.set("Content-Type", "application/json");

  net::ClientResponse res;
  std::string failure;
  try {
    res = co_await net::http_client().fetch(std::move(req));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return "Error connecting to project data API: " + failure;
  // Has to come before the general check. A 404 means a missing item only where the URL names one;
  // for list, create, clear or seed it is reported as an API error with its status.
  if (res.status == 404 && needs_item) co_return "Item '" + item_id + "' not found in '" + collection + "'.";
  if (!res.ok()) co_return "Error from project data API (" + std::to_string(res.status) + "): " + res.body;

  json::value body;
  boost::system::error_code ec;
  // An empty body leaves a null value and no error, which is enough for delete, whose answer uses
  // only item_id. Text that is not JSON is an error even under a success status.
  if (!res.body.empty()) body = json::parse(res.body, ec);
  if (ec) co_return "Error from project data API (" + std::to_string(res.status) + "): " + res.body;
  if (action == "list") {
    if (body.is_array() && body.as_array().empty()) co_return "Collection '" + collection + "' is empty.";
    // An answer that is not an array counts as 0 items but is still shown.
    const std::size_t n = body.is_array() ? body.as_array().size() : 0;
    co_return "📊 **" + collection + "** (" + std::to_string(n) + " items):\n" + json_block(body);
  }
  if (action == "get") co_return json_block(body);
  if (action == "create") {
    std::string id;
    if (body.is_object()) {
      if (const auto* v = body.as_object().if_contains("id"); v != nullptr && v->is_string()) id = std::string(v->as_string());
    }
    co_return "✅ Created item `" + id + "` in '" + collection + "':\n" + json_block(body);
  }
  if (action == "update") co_return "✅ Updated item `" + item_id + "`:\n" + json_block(body);
  if (action == "delete") co_return "✅ Deleted item `" + item_id + "` from '" + collection + "'.";
  if (action == "clear")
    co_return "✅ Cleared '" + collection + "' — " + std::to_string(count_of(body, "cleared")) + " items removed.";
  // seed
  if (body.is_object()) {
    // The store answers a seed of a filled collection with a skipped flag and a success status, so
    // the flag is looked at before the count.
    if (const auto* s = body.as_object().if_contains("skipped"); s != nullptr && s->is_bool() && s->as_bool())
      co_return "⏭️ Collection '" + collection + "' already has data — seed skipped.";
  }
  co_return "✅ Seeded '" + collection + "' with " + std::to_string(count_of(body, "seeded")) + " items.";
}

// Checks the path, makes a repository when the folder has none, then joins the notice, the status
// and an optional diff summary into one text. The checks come first because the git steps below
// write to the folder.
net::awaitable<std::string> handle_git_status(tools::ToolContext&, const json::object& args) {
  const std::string path = tools::string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  try {
    security::validate_path(path);
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  const fs::path folder(path);
  std::error_code ec;
  if (!fs::exists(folder, ec)) co_return "Error: Directory not found: " + path;

  apps::GitRun plain;
  plain.scoped = false;
  std::string notice;
  // symlink_status() does not follow a link, so a .git link whose target is gone still counts as
  // present and no init runs. Only the folder's own .git is looked at: a subfolder of another
  // repository gets its own.
  if (!fs::exists(fs::symlink_status(folder / ".git", ec))) {
    std::string failure;
    try {
      // init, add and commit build on each other; an exception from one skips the rest and ends
      // the call with its text.
      std::vector<std::string> init{"init"};
      co_await apps::run_git(folder, std::move(init), plain);
      std::vector<std::string> add{"add", "-A"};
      co_await apps::run_git(folder, std::move(add), plain);
      apps::GitRun commit = plain;
      const std::string email = apps::assistant_git_email();
      // git prefers these variables to user.name and user.email, so the commit needs no identity
      // in the configuration, and none is written to the repository.
      commit.env = {{"GIT_AUTHOR_NAME", apps::kAssistantGitName},
                    {"GIT_COMMITTER_NAME", apps::kAssistantGitName},
                    {"GIT_AUTHOR_EMAIL", email},
                    {"GIT_COMMITTER_EMAIL", email}};
      std::vector<std::string> first{"commit", "-m", "Initial commit"};
      co_await apps::run_git(folder, std::move(first), commit);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) co_return "Error initializing git: " + failure;
    notice = "🆕 Git repo initialized with initial commit.\n\n";
  }

  apps::GitResult status;
  std::string failure;
  try {
    std::vector<std::string> short_status{"status", "--short"};
    status = co_await apps::run_git(folder, std::move(short_status), plain);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return "Error running git status: " + failure;

  // The notice is the first part even when empty, so for an existing repository the joined text
  // starts with a newline.
  std::vector<std::string> parts{notice};
  if (!status.out.empty()) {
    parts.push_back(fence(status.out));
  } else {
    parts.push_back("✅ Working tree clean — no changes.");
  }
  // A clean tree runs no diff at all. git diff leaves out untracked files, so when there are only
  // new files its output is empty and no summary is added.
  if (tools::bool_arg(args, "show_diff") && !status.out.empty()) {
    try {
      std::vector<std::string> stat{"diff", "--stat"};
      const apps::GitResult diff = co_await apps::run_git(folder, std::move(stat), plain);
      if (!diff.out.empty()) parts.push_back("\n**Diff summary:**\n" + fence(diff.out));
    } catch (const std::exception&) {
      // the summary is left out
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "\n") + parts[i];
  co_return out;
}

}  // namespace vexo::website
