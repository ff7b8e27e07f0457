// Running applications: a development or production server started in a background terminal
// on a free port, stopped again, the terminals that belong to an application, its production
// build, and which applications have a server that answers.
#pragma once

#include <boost/json/array.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/sleep.h"
#include "process/spawn.h"

namespace vexo::apps {

struct DevServerTimings {
  std::chrono::milliseconds install{120'000};  // the package install when node_modules is missing
  std::chrono::milliseconds build{300'000};
  int launch_checks = 30;                      // port checks after the terminal started
  std::chrono::milliseconds launch_step{500};  // between two checks
  net::SleepFn sleep;                          // empty: the loop's timer
};
// Thread: the loop; tests shorten the bounds.
DevServerTimings& dev_server_timings();

// An executable file named `program` in a folder of the children's PATH.
std::optional<std::filesystem::path> find_on_child_path(std::string_view program);

// The package manager of a folder: pnpm, yarn or bun when its lock file is there and the
// program is found, else npm's path, else the bare name "npm".
std::string package_manager(const std::filesystem::path& folder);

// `text` as one shell word in single quotes (an inner quote as '\'').
std::string shell_word(std::string_view text);

// The environment of a dev server: the Node.js manager's, plus the per-launch token that a
// site's collections route forwards with.
net::awaitable<halvo::process::Environment> dev_server_environment();

// The server command: "{P} run start|dev -- -p N" for nextjs, "-- --port N" otherwise, P quoted
// as one shell word.
std::string launch_command(std::string_view package_manager, std::string_view project_type,
                           std::string_view mode, int port);

struct LaunchResult {
  std::string url;
  int port = 0;
  std::string status;  // "started" or "already_running"
  std::optional<std::string> terminal_id;
};

// Starts the application's server (or finds it running), one launch of an application at a
// time. Throws net::HttpError 404 (no folder), 400 (a mode other than start or dev), 502 (the
// server never answered) or 500 (install time-out, terminal not started).
net::awaitable<LaunchResult> launch_app(std::string name, std::optional<int> port,
                                        std::optional<std::string> mode);
// "stopped" when a running dev-server terminal of the application was stopped, else
// "not_running".
net::awaitable<std::string> stop_app(std::string name);
// Every dev-server terminal of the application, in creation order: {id, name, command,
// status, ports, urls}.
boost::json::array app_processes(std::string_view name);

struct BuildResult {
  std::string status;  // "success" or "failed"
  std::optional<std::string> error;
};
// Installs when node_modules is missing, then runs the build script. Throws net::HttpError
// 404 (no folder) or 500 (install time-out).
net::awaitable<BuildResult> build_app(std::string name);

// The applications whose dev server answers, in the folder's order, with its URL. Only the
// candidate ports of running terminals are probed.
net::awaitable<std::vector<std::pair<std::string, std::string>>> get_running_apps();

}  // namespace vexo::apps
