/*
 * Gathers what can be learnt about a project folder into one JSON object: its type, size, dev
 * server, git remote, deployment, tools and build state. application_info joins the parts, and the
 * git and deployment readers put null where a detail is absent. Dev server detection works on
 * views of the terminals: a running terminal is matched to the app, its possible ports are
 * collected in order of preference, and the first that passes port_accepts gives the URL.
 * _get_dev_server_status takes the views itself and hands the probing to net::offload.
 */
#include "vexo/apps/catalogue.h"

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/apps/ports.h"
#include "vexo/config/settings.h"
#include "vexo/security/file_utils.h"
#include "vexo/terminals/terminals.h"

namespace vexo::apps {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// candidate_ports drops the ports of this list, so none of them is reported as an app's dev
// server.
bool vexo_port(long long p) {
  return std::find(std::begin(VEXO_PORTS), std::end(VEXO_PORTS), p) != std::end(VEXO_PORTS);
}

// A lone "/" is kept, so the root does not become an empty path.
std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// With the error_code overload a missing or unreachable path gives false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Null stands for a missing key as well as for a value of another type, so the output key is
// always present.
json::value opt_text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return *v;
}

json::value github_info(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder / ".git", ec)) {
    return json::object{{"has_git", false}, {"has_remote", false}, {"remote_slug", nullptr}, {"github_url", nullptr}};
  }
  std::optional<std::string> slug;
  // The slug ends up in JSON text, so the bytes of the config are repaired before the search.
  if (auto text = read_text(folder / ".git" / "config")) slug = remote_slug(halvo::text::repair_utf8(*text), github_host());
  json::object out{{"has_git", true}, {"has_remote", slug.has_value()}};
  out["remote_slug"] = slug ? json::value(*slug) : json::value(nullptr);
  out["github_url"] = slug ? json::value(github_web_url() + "/" + *slug) : json::value(nullptr);
  return out;
}

// Null means there is no project file. Once the file exists the result says has_deployment, and a
// file that cannot be read or parsed only leaves the state and URL null.
json::value vercel_info(const fs::path& folder) {
  const fs::path file = folder / ".vercel" / "project.json";
  if (!is_file(file)) return nullptr;
  json::object out{{"has_deployment", true}, {"latest_state", nullptr}, {"latest_url", nullptr}};
  auto text = read_text(file);
  if (!text) return out;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return out;
  out["latest_state"] = opt_text(v.as_object(), "lastDeployState");
  out["latest_url"] = opt_text(v.as_object(), "lastDeployUrl");
  return out;
}

std::optional<int> url_port(const std::string& url) {
  static const std::regex re(R"(^[A-Za-z][A-Za-z0-9+.-]*://(localhost|127\.0\.0\.1):(\d{1,5})(?:[/?#]|$))");
  std::smatch m;
  if (!std::regex_search(url, m, re)) return std::nullopt;
  return std::stoi(m[2].str());
}

}  // namespace

// Looks for one file per framework, the build id of Next.js or the index page in dist for Vite;
// any other type counts as not built.
bool is_built(const fs::path& folder, std::string_view type) {
  if (type == "nextjs") return is_file(folder / ".next" / "BUILD_ID");
  if (type == "react-vite") return is_file(folder / "dist" / "index.html");
  return false;
}

std::vector<TerminalView> terminal_views() {
  std::vector<TerminalView> out;
  for (const auto& t : terminals::get_terminal_manager().get_all_terminals()) {
    out.push_back({t->sequence_id, t->working_dir, t->command, t->status, t->detected_ports, t->detected_urls});
  }
  return out;
}

std::vector<int> candidate_ports(const TerminalView& t) {
  std::vector<int> out;
  // The value stays a long long until the range check has passed, so narrowing to int cannot
  // change it.
  auto add = [&out](long long p) {
    if (p < 1 || p > 65535 || vexo_port(p)) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(static_cast<int>(p));
  };
  for (long long p : t.detected_ports) add(p);
  for (const auto& u : t.detected_urls) {
    if (auto p = url_port(u)) add(*p);
  }
  static const std::regex option(R"((?:--port|-p)\s+(\d{1,5}))");
  std::smatch m;
  if (std::regex_search(t.command, m, option)) add(std::stoll(m[1].str()));
  return out;
}

// Either the terminal's id is "app-" plus the name, or its working folder is the project's. The
// folders are compared as text apart from trailing slashes, so links are not resolved.
bool is_dev_server_terminal(const TerminalView& t, std::string_view name, const fs::path& projects_dir) {
  if (t.sequence_id == "app-" + std::string(name)) return true;
  return without_trailing_slashes(t.working_dir) ==
         without_trailing_slashes((projects_dir / std::string(name)).string());
}

// A matching terminal whose ports all refuse does not end the search; the next one is tried. An
// exception is logged at debug level and gives the same default status as finding nothing.
DevServerStatus dev_server_status(std::string_view name, const std::vector<TerminalView>& terminals,
                                  const fs::path& projects_dir) {
  try {
    for (const auto& t : terminals) {
      if (t.status != "running" || !is_dev_server_terminal(t, name, projects_dir)) continue;
      for (int port : candidate_ports(t)) {
        if (port_accepts(port)) return {true, port, "http://localhost:" + std::to_string(port)};
      }
    }
  } catch (const std::exception&) {
    spdlog::debug("Failed to check dev server for {}", name);
  }
  return {};
}

net::awaitable<DevServerStatus> _get_dev_server_status(std::string_view name) {
  std::vector<TerminalView> views = terminal_views();
  std::string n(name);
  fs::path dir = config::settings().PROJECTS_DIR;
  // The lambda refers to locals of this coroutine, which stay alive in its frame while the
  // co_await is pending. Work that outlived the await would need its own copies.
  co_return co_await net::offload([&] { return dev_server_status(n, views, dir); });
}

std::vector<AppTool> read_app_tools(const fs::path& folder) {
  tools::Manifest m = tools::read_manifest(folder);
  // Any state but Read gives an empty list, so the rest of the application's details can still be
  // shown.
  if (m.state != tools::Manifest::State::Read) return {};
  return std::move(m.tools);
}

std::optional<std::string> remote_slug(std::string_view config_text, std::string_view host) {
  const std::string slash = std::string(host) + "/";
  const std::string colon = std::string(host) + ":";
  std::istringstream lines{std::string(config_text)};
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = halvo::text::trimmed(raw);
    std::string slug;
    if (auto at = line.rfind(slash); line.find(slash) != std::string::npos) {
      slug = line.substr(at + slash.size());
    } else if (auto c = line.rfind(colon); c != std::string::npos) {
      slug = line.substr(c + colon.size());
    } else {
      continue;
    }
    slug = halvo::text::trimmed(slug);
    if (slug.ends_with(".git")) slug.resize(slug.size() - 4);
    return halvo::text::trimmed(slug);
  }
  return std::nullopt;
}

// The environment is read once, at the first call; later changes have no effect. Trailing slashes
// are removed because github_info adds its own before the slug.
const std::string& github_web_url() {
  static const std::string url = [] {
    const char* v = std::getenv("GITHUB_WEB_URL");
    std::string s = v != nullptr && *v != '\0' ? v : "https://github.com";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }();
  return url;
}

std::string github_host() {
  const std::string& url = github_web_url();
  const auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

std::string utc_text(fs::file_time_type t) {
  const auto sys = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::file_clock::to_sys(t));
  // floor rounds down even before 1970, so the time of day is never negative.
  const auto day = std::chrono::floor<std::chrono::days>(sys);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(sys - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // The fraction is written only when it is not zero: a quarter second past 12:00:05 ends in
  // "12:00:05.250000Z", the full second in "12:00:05Z".
  if (const auto us = hms.subseconds().count(); us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out + "Z";
}

json::object application_info(const fs::path& path, std::string_view name,
                              const std::vector<TerminalView>& terminals, const fs::path& projects_dir) {
  const security::ProjectType type = security::detect_project_type(path);
  const security::DirStats stats = security::dir_stats(path);
  // This overload throws when the time cannot be read, for instance when the folder has gone, so
  // callers must expect an exception here.
  const auto modified = fs::last_write_time(path);  // follows a link
  const DevServerStatus dev = dev_server_status(name, terminals, projects_dir);
  json::array tools;
  for (const AppTool& t : read_app_tools(path)) {
    json::object o{{"name", t.name}, {"description", t.description}, {"js", t.js}};
    o["parameters"] = t.parameters ? json::value(*t.parameters) : json::value(nullptr);
    tools.push_back(std::move(o));
  }
  json::object out{{"name", name},
                   {"path", path.string()},
                   {"project_type", type.id},
                   {"framework", type.label},
                   {"file_count", stats.files},
                   {"size", stats.bytes},
                   {"modified", utc_text(modified)}};
  json::object dev_json{{"running", dev.running}};
  dev_json["port"] = dev.port ? json::value(*dev.port) : json::value(nullptr);
  dev_json["url"] = dev.url ? json::value(*dev.url) : json::value(nullptr);
  out["dev_server"] = std::move(dev_json);
  out["github"] = github_info(path);
  out["vercel"] = vercel_info(path);
  out["tools"] = std::move(tools);
  out["is_built"] = is_built(path, type.id);
  return out;
}

}  // namespace vexo::apps
