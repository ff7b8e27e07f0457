// What the applications list shows of one application folder: its type, size, dev server,
// git-host remote, hosting state and the tools its manifest offers.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "vexo/tools/app_tools.h"

namespace vexo::apps {

// Ports never reported as an application's dev server (5173 and 8000 are the interface's and
// its tools', 18741 the backend's own).
inline constexpr int VEXO_PORTS[] = {5173, 18741, 8000};

// What the dev-server check needs of one virtual terminal, copied on the loop so that worker
// threads can read it.
struct TerminalView {
  std::string sequence_id;
  std::string working_dir;
  std::string command;
  std::string status;
  std::vector<long long> detected_ports;
  std::vector<std::string> detected_urls;
};

// Whether an application of `type` (a project type id) holds its production build: a nextjs
// .next/BUILD_ID, a react-vite dist/index.html. Blocking (two stats).
bool is_built(const std::filesystem::path& folder, std::string_view type);

// The terminal manager's terminals in creation order. Thread: the loop.
std::vector<TerminalView> terminal_views();

struct DevServerStatus {
  bool running = false;
  std::optional<int> port;
  std::optional<std::string> url;
};

// The ports a dev-server terminal names, in order: its detected ports, the ports of its
// detected loop-back URLs, the number after "--port" or "-p" in its command; none twice and
// none of VEXO_PORTS.
std::vector<int> candidate_ports(const TerminalView& t);

// Whether `t` is the dev-server terminal of application `name` in `projects_dir`.
bool is_dev_server_terminal(const TerminalView& t, std::string_view name,
                            const std::filesystem::path& projects_dir);

// The first candidate port of a running dev-server terminal of `name` that accepts a
// connection. Blocking (it probes): call it off the loop.
DevServerStatus dev_server_status(std::string_view name, const std::vector<TerminalView>& terminals,
                                  const std::filesystem::path& projects_dir);
// The same on the current terminals; the probes run off the loop.
net::awaitable<DevServerStatus> _get_dev_server_status(std::string_view name);

using AppTool = tools::AppTool;

// The tools of the folder's vexo.tools.json: none when the file is missing, unreadable, not a
// JSON object, or when any entry is not an object with text `name` and `js`.
std::vector<AppTool> read_app_tools(const std::filesystem::path& folder);

// The owner/name of the git-host remote in a .git/config text whose host is `host`.
std::optional<std::string> remote_slug(std::string_view config_text, std::string_view host);

// The git host's web address: GITHUB_WEB_URL of the start-up environment, else
// "https://github.com"; and its authority ("github.com").
const std::string& github_web_url();
std::string github_host();

// The ApplicationInfo of the folder `path` named `name`. Blocking: call it off the loop.
boost::json::object application_info(const std::filesystem::path& path, std::string_view name,
                                     const std::vector<TerminalView>& terminals,
                                     const std::filesystem::path& projects_dir);

// "2024-05-01T12:00:00.5Z"-like UTC text of a file time, as the listing shows `modified`.
std::string utc_text(std::filesystem::file_time_type t);

}  // namespace vexo::apps
