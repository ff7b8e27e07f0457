/*
 * Creates an application folder from a template and installs its packages with child processes.
 * create_project checks the template and the name, hands over to the Next.js or the FastAPI
 * scaffold, and turns an exception from either into one HTTP 500 after removing the folder. The
 * scaffolds write the template files first, since the installers run inside that folder. A failed
 * npm install fails the project, while a failed uv sync is logged and the project kept. All
 * install steps read their limits from scaffold_timeouts().
 */
#include "vexo/routers/applications/scaffold.h"

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/apps/ports.h"
#include "vexo/apps/project_folder.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/routers/applications/templates.h"
#include "vexo/routers/file_ops.h"
#include "vexo/skills/templates.h"
#include "vexo/tools/child_run.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers::applications {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kOutputShown = 500;

// A failed scaffold step; its message is the answer's detail (empty for a time-out).
class ScaffoldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Prefers standard error and falls back to standard output when that is empty. The text is
// repaired before it is cut, so the cut works on valid UTF-8, and trimmed last.
std::string shown_output(const tools::ChildResult& r) {
  const std::string& text = r.err.empty() ? r.out : r.err;
  return halvo::text::trimmed(utils::utf8_prefix(halvo::text::repair_utf8(text), kOutputShown));
}

net::awaitable<tools::ChildResult> run_in(const fs::path& folder, std::vector<std::string> argv,
                                          halvo::process::Environment env, std::chrono::milliseconds timeout) {
  tools::ChildRun run;
  run.spec.argv = std::move(argv);
  run.spec.env = std::move(env);
  run.spec.cwd = folder;
  run.timeout = timeout;
  co_return co_await tools::run_child(std::move(run));
}

net::awaitable<void> scaffold_nextjs(const fs::path& folder, const std::string& name, const std::string& title) {
  const int port = apps::_find_available_port();
  const skills::Fills fills = {{"project_name", {name}}, {"project_title", {title}}, {"port", {std::to_string(port), true}}};
  co_await net::offload([&] {
    skills::write_template_files(folder, skills::NEXTJS_FILES, fills);
    return 0;
  });
  auto& node = coding::get_node_manager();
  // ensure_node runs when no Node is available yet, and must come before the npm path and the
  // environment are asked for.
  if (!co_await node.is_available()) {
    const coding::NodeInfo info = co_await node.ensure_node();
    if (info.status == "error") throw ScaffoldError("Node.js not available: " + info.error.value_or(""));
  }
  const std::optional<std::string> npm = co_await node.get_npm_path();
  if (!npm) throw ScaffoldError("npm is not available");
  halvo::process::Environment env = co_await node.get_env();
  // --ignore-scripts keeps the install scripts of the packages from running.
  std::vector<std::string> install = {*npm, "install", "--ignore-scripts", "--no-audit", "--no-fund"};
  const tools::ChildResult installed = co_await run_in(folder, std::move(install), env, scaffold_timeouts().npm_install);
  // Checked before the status, because a time-out is reported with an empty message and not as a
  // failed install.
  if (installed.timed_out) throw ScaffoldError("");
  if (installed.status != 0) throw ScaffoldError("npm install failed: " + shown_output(installed));
  // This step is optional: without npx it is skipped, and a time-out is only logged.
  if (const auto npx = apps::find_on_child_path("npx")) {
    // Carries the same rule through the environment, where npm reads npm_config_ settings, so that
    // it also holds for npm runs started by shadcn.
    env.set("npm_config_ignore_scripts", "true");
    std::vector<std::string> init = {npx->string(), "--yes", "shadcn@4.23.1", "init", "-y", "--defaults"};
    const tools::ChildResult shadcn = co_await run_in(folder, std::move(init), env, scaffold_timeouts().shadcn_init);
    if (shadcn.timed_out) spdlog::warn("shadcn init timed out for {}", name);
  }
}

// The template files alone make a usable result here: a missing, slow or failing uv leaves a
// warning in the log and the project is still created.
net::awaitable<void> scaffold_fastapi(const fs::path& folder, const std::string& name, const std::string& title) {
  const skills::Fills fills = {{"project_name", {name}}, {"project_title", {title}}};
  co_await net::offload([&] {
    skills::write_template_files(folder, skills::FASTAPI_FILES, fills);
    return 0;
  });
  const auto uv = apps::find_on_child_path("uv");
  if (!uv) {
    spdlog::warn("uv not found, skipping dependency install");
    co_return;
  }
  std::vector<std::string> sync = {uv->string(), "sync"};
  const tools::ChildResult synced = co_await run_in(folder, std::move(sync), config::child_environment(), scaffold_timeouts().uv_sync);
  if (synced.timed_out) {
    spdlog::warn("uv sync timed out for {}", name);
  } else if (synced.status != 0) {
    spdlog::warn("uv sync failed for {}: {}", name, shown_output(synced));
  }
}

}  // namespace

ScaffoldTimeouts& scaffold_timeouts() {
  // One object for the process, handed out by reference, so a value set by a test holds for later
  // installs.
  static ScaffoldTimeouts t;
  return t;
}

std::string application_name(std::string_view requested) { return apps::kebab_name(requested, "my-project"); }

net::awaitable<json::object> create_project(std::string template_id, std::string requested) {
  bool known = false;
  for (const auto& t : AVAILABLE_TEMPLATES) known = known || t.id == template_id;
  if (!known) throw net::HttpError(400, "Unknown template: " + template_id);
  const std::string name = application_name(requested);
  const fs::path projects = config::settings().PROJECTS_DIR;
  fs::create_directories(projects);
  const fs::path folder = projects / name;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) throw net::HttpError(409, "A project named '" + name + "' already exists");
  std::string failure;
  bool failed = false;
  try {
    // Every known template other than this one goes to FastAPI, so a new entry in
    // AVAILABLE_TEMPLATES needs a branch here.
    if (template_id == "nextjs-shadcn") {
      co_await scaffold_nextjs(folder, name, requested);
    } else {
      co_await scaffold_fastapi(folder, name, requested);
    }
  } catch (const std::exception& e) {
    // A handler cannot contain co_await, so it just records the failure and the clean-up follows
    // outside. The flag is needed because the message of a time-out is empty.
    failed = true;
    failure = e.what();
  }
  if (failed) {
    // The folder did not exist when this call began, so removing it takes no earlier project
    // along. An error during removal is dropped so that the answer still names the original
    // failure.
    co_await net::offload([&] {
      try {
        remove_tree(folder);
      } catch (const std::exception&) {
      }
      return 0;
    });
    spdlog::error("Failed to scaffold project {}: {}", name, failure);
    throw net::HttpError(500, failure);
  }
  spdlog::info("Created project: {} ({})", name, template_id);
  json::object out{{"name", name}, {"path", folder.string()}, {"status", "created"}};
  out["error"] = nullptr;
  co_return out;
}

}  // namespace vexo::routers::applications
