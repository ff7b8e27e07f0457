// The website tools: scaffold a Next.js site with its data collections and run it, reopen a
// project with a running dev server, read and write its data, show its git state. They are the
// website family's own handlers; install_website_tools puts them in the handler map.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/sleep.h"
#include "vexo/tools/registry.h"

namespace vexo::website {

inline constexpr int kSitePortFirst = 18800;
inline constexpr int kSitePortTries = 100;

struct SiteTimings {
  std::chrono::milliseconds install{120'000};  // npm install of a scaffold or an open
  std::chrono::milliseconds pause{3000};       // after the dev server started
  net::SleepFn sleep;                          // empty: the loop's timer
};
// Thread: the loop; tests shorten the bounds.
SiteTimings& site_timings();

net::awaitable<std::string> handle_scaffold_website(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_open_website(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_manage_project_data(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_git_status(tools::ToolContext& ctx, const boost::json::object& args);

// The first free port of the site range; throws std::runtime_error "No available port found in
// range 18800-18899" when none is.
int site_port();
// The dev-server port a project configures: `port: N` in vite.config.js or .ts, else
// `--port N` in package.json.
std::optional<int> _extract_project_port(const std::filesystem::path& project_dir);
// The project's tree for the model: its name, then folders before files at most `max_depth`
// deep, dependency and build folders left out, at most `max_items` lines, "... (n more)" for
// the rest of a folder.
std::string _build_project_tree(const std::filesystem::path& folder, int max_depth = 3, int max_items = 80);
// The project memory entry's "GitHub:" address: the first `url = ` line of a .git/config text
// whose URL's host is the git host's.
std::optional<std::string> github_remote(std::string_view config_text);

// The four handlers by name.
tools::HandlerMap website_handlers();
// Puts them in the website family. Called once at start-up, before the handler map is read.
void install_website_tools();

}  // namespace vexo::website
