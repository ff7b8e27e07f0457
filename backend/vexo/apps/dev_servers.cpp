/*
 * Launches, finds, stops and builds applications through their package manager: servers run in
 * background terminals, installs and builds as child processes with a time bound. A launch takes
 * the application's lock, looks for a server that already answers, installs if needed, picks mode
 * and port, creates a terminal and polls the port. No record of an application's terminals is kept
 * here; they are found again from the terminal manager's list on each call. The locks and the
 * timings are process-wide state used on the loop, while the folder scan of running applications
 * is moved off it.
 */
#include "vexo/apps/dev_servers.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/apps/catalogue.h"
#include "vexo/apps/ports.h"
#include "vexo/apps/project_folder.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/file_utils.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/child_run.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/utf8.h"

namespace vexo::apps {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The build error and the shown tail are cut with last_chars, so their limits count code points,
// not bytes.
constexpr std::size_t kBuildErrorChars = 2000;
constexpr std::size_t kTailLines = 20;
constexpr std::size_t kTailLogged = 500;
constexpr std::size_t kTailShown = 300;

// An error while looking, such as a folder that may not be entered, counts as absent instead of
// throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// One lock per application name, kept for the life of the process. Thread: the loop.
utils::AsyncMutex& launch_lock(const std::string& name) {
  // Entries are never erased, because a suspended launch may still hold or await its lock. The
  // pointer keeps each mutex at a fixed address.
  static std::map<std::string, std::unique_ptr<utils::AsyncMutex>, std::less<>> locks;
  auto& slot = locks[name];
  if (!slot) slot = std::make_unique<utils::AsyncMutex>();
  return *slot;
}

// The last `n` characters of `text` (whole code points).
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = text.size();
  // Each round steps back over continuation bytes (10xxxxxx) to a lead byte, so a character is
  // never split: the last 1 of "aé" is the two bytes of "é". A text shorter than n comes back
  // whole.
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return text.substr(i);
}

// The terminals themselves (ids, stop), in creation order.
std::vector<terminals::TerminalPtr> dev_terminal_ptrs(std::string_view name, const fs::path& projects_dir) {
  std::vector<terminals::TerminalPtr> out;
  for (const auto& t : terminals::get_terminal_manager().get_all_terminals()) {
    // The view carries no ports or URLs, so ownership is decided without them. Status is not
    // filtered in this loop; callers that need a live terminal check it themselves.
    const TerminalView v{t->sequence_id, t->working_dir, t->command, t->status, {}, {}};
    if (is_dev_server_terminal(v, name, projects_dir)) out.push_back(t);
  }
  return out;
}

// Installs the dependencies with the folder's package manager when node_modules is missing.
// The exit status is not looked at; at the bound the install's group is ended and the request
// fails.
net::awaitable<void> install_if_missing(const fs::path& folder, const std::string& pm) {
  if (present(folder / "node_modules")) co_return;
  tools::ChildRun run;
  run.spec.argv = {pm, "install"};
  run.spec.env = co_await coding::get_node_manager().get_env();
  run.spec.cwd = folder;
  run.timeout = dev_server_timings().install;
  // Taken before run is moved into the child runner, because the messages below still need it; the
  // default 120'000 ms reads as "120s".
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(run.timeout).count();
  const tools::ChildResult r = co_await tools::run_child(std::move(run));
  if (r.timed_out) {
    spdlog::warn("Dependency install in {} timed out after {}s", folder.string(), secs);
    throw net::HttpError(500, "Dependency install timed out after " + std::to_string(secs) + "s");
  }
}

}  // namespace

// Hands out the one shared object by reference, so a change holds for every later install, build
// and launch in the process.
DevServerTimings& dev_server_timings() {
  static DevServerTimings t;
  return t;
}

// Walks PATH from left to right and the first match wins. Empty parts are skipped, so "/a::/b"
// tries /a and then /b, never the current folder. It is the children's PATH that counts, not the
// one this process was started with.
std::optional<fs::path> find_on_child_path(std::string_view program) {
  const auto path = config::child_environment().get("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    const auto colon = path->find(':', start);
    const std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / std::string(program);
      std::error_code ec;
      // Folders usually carry the execute bit too, so access alone would accept a folder with the
      // program's name.
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The order of the rules decides when several lock files exist. A lock file whose program is not
// found does not end the search: with only pnpm-lock.yaml and no pnpm on the PATH, the result is
// npm.
std::string package_manager(const fs::path& folder) {
  struct Rule {
    std::vector<const char*> locks;
    const char* program;
  };
  static const std::vector<Rule> rules = {
      {{"pnpm-lock.yaml"}, "pnpm"}, {{"yarn.lock"}, "yarn"}, {{"bun.lockb", "bun.lock"}, "bun"}};
  for (const Rule& rule : rules) {
    const bool locked = std::any_of(rule.locks.begin(), rule.locks.end(),
                                    [&](const char* f) { return present(folder / f); });
    if (!locked) continue;
    if (auto p = find_on_child_path(rule.program)) return p->string();
  }
  if (auto npm = find_on_child_path("npm")) return npm->string();
  return "npm";
}

// Within single quotes a shell expands nothing, so only the quote itself needs care: it's becomes
// 'it'\''s', and empty text becomes '' and remains a word.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The lone "--" makes the package manager pass the option on to the script. For /usr/bin/npm,
// nextjs, dev and 3000 the result is '/usr/bin/npm' run dev -- -p 3000. The mode is not quoted, so
// callers must pass a plain word; launch_app admits just start and dev.
std::string launch_command(std::string_view pm, std::string_view project_type, std::string_view mode,
                           int port) {
  const std::string option = project_type == "nextjs" ? " -- -p " : " -- --port ";
  return shell_word(pm) + " run " + std::string(mode) + option + std::to_string(port);
}

net::awaitable<halvo::process::Environment> dev_server_environment() {
  halvo::process::Environment env = co_await coding::get_node_manager().get_env();
  const char* raw = std::getenv("HALVO_PHONE_BACKEND_TOKEN");
  // An unset variable is read as empty text, since a string cannot be built from a null pointer. A
  // blank token leaves the Node.js manager's environment as it was.
  const std::string token = halvo::text::trimmed(raw ? raw : "");
  if (!token.empty()) env.set("HALVO_PHONE_BACKEND_TOKEN", token);
  co_return env;
}

// The arguments are taken by value because the coroutine reads them after it has been suspended,
// when a caller's references might be gone.
net::awaitable<LaunchResult> launch_app(std::string name, std::optional<int> port,
                                        std::optional<std::string> mode) {
  // Validation comes before the lock, so a rejected name leaves no entry in the lock map.
  const fs::path folder = _validate_project(name);
  if (mode && !mode->empty() && *mode != "start" && *mode != "dev")
    throw net::HttpError(400, "Invalid mode: " + *mode);
  const fs::path projects_dir = config::settings().PROJECTS_DIR;
  // Held until the coroutine ends, polling included. A second launch of the same name waits here
  // and then finds the first one's server in the check below, instead of installing and starting
  // twice.
  auto guard = co_await utils::scoped_lock(launch_lock(name));

  const DevServerStatus status = co_await _get_dev_server_status(name);
  if (status.running && status.port) {
    LaunchResult out{status.url.value_or(""), *status.port, "already_running", std::nullopt};
    // The probe suspended this coroutine, so the terminals are read afresh; the id stays empty
    // when none is running by now.
    for (const auto& t : dev_terminal_ptrs(name, projects_dir)) {
      if (t->status == "running") {
        out.terminal_id = t->id;
        break;
      }
    }
    co_return out;
  }

  const std::string pm = package_manager(folder);
  co_await install_if_missing(folder, pm);
  // The reference to folder holds because this coroutine's frame stays suspended until the worker
  // has finished.
  const std::string type = co_await net::offload([&folder] {
    return security::detect_project_type(folder).id;
  });
  const bool built = is_built(folder, type);
  const bool explicit_mode = mode && !mode->empty();
  // Without a requested mode, "start" is chosen only when a production build exists, because it
  // serves that build; otherwise "dev" is. An empty mode counts as none.
  const std::string chosen_mode = explicit_mode ? *mode : (built ? "start" : "dev");
  // Port 0 means no preference, just like a missing one.
  const int chosen_port = port && *port != 0 ? *port : _find_available_port();

  const std::string command = launch_command(pm, type, chosen_mode, chosen_port);
  halvo::process::Environment env = co_await dev_server_environment();
  auto& manager = terminals::get_terminal_manager();
  terminals::TerminalPtr t;
  std::string spawn_error;
  try {
    const std::string dir = (projects_dir / name).string();
    const std::string term_name = "dev-" + name + "-" + std::to_string(chosen_port);
    // The sequence id and the folder given here are what is_dev_server_terminal later gets to see,
    // so changing them affects how stop_app and app_processes find this terminal.
    t = co_await manager.create_terminal(command, "app-" + name, dir, term_name, std::move(env));
  } catch (const std::exception& e) {
    spawn_error = e.what();
  }
  // Covers both a thrown error and an empty result; in the second case the detail is blank.
  if (!t) throw net::HttpError(500, "Failed to start the dev server: " + spawn_error);

  // A copy, so that a change to the shared timings during the waits below does not alter this
  // launch.
  const DevServerTimings timings = dev_server_timings();
  bool up = false;
  // With the defaults, 30 checks half a second apart give a server about 15 seconds, plus the time
  // the probes take.
  for (int i = 0; i < timings.launch_checks; ++i) {
    const bool alive = co_await _port_alive(chosen_port);
    if (alive) {
      // The terminal's output may not have named the port yet, so the proven port and URL are
      // added unless already listed; app_processes reports them from there.
      if (std::find(t->detected_ports.begin(), t->detected_ports.end(), chosen_port) == t->detected_ports.end())
        t->detected_ports.push_back(chosen_port);
      const std::string url = "http://localhost:" + std::to_string(chosen_port);
      if (std::find(t->detected_urls.begin(), t->detected_urls.end(), url) == t->detected_urls.end())
        t->detected_urls.push_back(url);
      up = true;
      break;
    }
    // Once the terminal has ended, the launch fails now instead of using up the remaining checks.
    if (t->status != "running") break;
    co_await net::sleep_for(timings.sleep, timings.launch_step);
  }
  if (!up) {
    const std::string tail = halvo::text::trimmed(t->get_recent_output(kTailLines));
    spdlog::warn("App {} failed to start on port {}. Terminal status: {}. Output tail: {}", name,
                 chosen_port, t->status, std::string(utils::utf8_prefix(tail, kTailLogged)));
    // The reply quotes the end of the tail, where a failing process usually prints its reason.
    throw net::HttpError(502, tail.empty() ? "App failed to start: process exited or port never became reachable"
                                           : "App failed to start: " + last_chars(tail, kTailShown));
  }
  LaunchResult started{"http://localhost:" + std::to_string(chosen_port), chosen_port, "started", t->id};
  co_return started;
}

// Stops at most one terminal per call, the first running one in creation order. An exception is
// logged and answered with "not_running", so the caller gets a word and not an error.
net::awaitable<std::string> stop_app(std::string name) {
  try {
    const fs::path projects_dir = config::settings().PROJECTS_DIR;
    for (const auto& t : dev_terminal_ptrs(name, projects_dir)) {
      if (t->status != "running") continue;
      const std::string id = t->id;
      co_await terminals::get_terminal_manager().stop_terminal(id);
      co_return "stopped";
    }
  } catch (const std::exception&) {
    spdlog::debug("Failed to stop dev server for {}", name);
  }
  co_return "not_running";
}

// An exception discards the entries gathered so far: the caller gets an empty list, never a
// partial one.
json::array app_processes(std::string_view name) {
  json::array out;
  try {
    for (const auto& t : dev_terminal_ptrs(name, config::settings().PROJECTS_DIR)) {
      json::array ports;
      for (long long p : t->detected_ports) ports.push_back(p);
      json::array urls;
      for (const auto& u : t->detected_urls) urls.push_back(json::value(u));
      json::object o{{"id", t->id}, {"command", t->command}, {"status", t->status}};
      // A terminal without a name still gets the key, with null as its value.
      o["name"] = t->name ? json::value(*t->name) : json::value(nullptr);
      o["ports"] = std::move(ports);
      o["urls"] = std::move(urls);
      out.push_back(std::move(o));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

net::awaitable<BuildResult> build_app(std::string name) {
  const fs::path folder = _validate_project(name);
  const std::string pm = package_manager(folder);
  co_await install_if_missing(folder, pm);
  tools::ChildRun run;
  run.spec.argv = {pm, "run", "build"};
  run.spec.env = co_await coding::get_node_manager().get_env();
  run.spec.cwd = folder;
  run.timeout = dev_server_timings().build;
  const tools::ChildResult r = co_await tools::run_child(std::move(run));
  BuildResult out{"success", std::nullopt};
  // The time-out is tested first, because the exit status of a process that was ended from outside
  // says nothing about the build.
  if (r.timed_out) {
    out = BuildResult{"failed", "Build timed out after 5 minutes"};
  } else if (r.status != 0) {
    // Standard output is the fallback for tools that report errors there. Repair comes before the
    // cut, since last_chars relies on well-formed UTF-8 to find character starts.
    const std::string text = halvo::text::repair_utf8(r.err.empty() ? r.out : r.err);
    out = BuildResult{"failed", last_chars(text, kBuildErrorChars)};
  }
  co_return out;
}

net::awaitable<std::vector<std::pair<std::string, std::string>>> get_running_apps() {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<TerminalView> views = terminal_views();
  // Filtering on the loop first means that with no running terminal neither the folder is read nor
  // a port probed.
  std::erase_if(views, [](const TerminalView& v) { return v.status != "running"; });
  if (views.empty()) co_return out;
  const fs::path dir = config::settings().PROJECTS_DIR;
  out = co_await net::offload([&views, &dir] {
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    // The iteration reports errors through ec and ends with what was found so far. The separate e2
    // keeps a failed look at one entry, such as a dangling link, from ending the whole scan.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!fs::is_directory(it->path(), e2)) continue;
      const std::string name = it->path().filename().string();
      const DevServerStatus st = dev_server_status(name, views, dir);
      if (st.running && st.url) found.emplace_back(name, *st.url);
    }
    return found;
  });
  co_return out;
}

}  // namespace vexo::apps
