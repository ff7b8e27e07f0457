// POST /api/artifacts/ensure: the dev server behind an artifact's address is alive, or started
// again on a free port, one revival of a port at a time.
#include "vexo/routers/artifacts.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/apps/ports.h"
#include "vexo/config/settings.h"
#include "vexo/routers/routers.h"
#include "vexo/terminals/terminals.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::routers {

namespace fs = std::filesystem;

ArtifactTimings& artifact_timings() {
  static ArtifactTimings t;
  return t;
}

std::optional<int> explicit_port(std::string_view url) {
  // Without "://" there is no authority to read, so "localhost:5173" gives nothing rather than
  // 5173.
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  // When none of the three characters occurs, npos makes substr keep the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 host is full of colons, so the port is looked for only right after the closing
  // bracket: "[::1]:5173" gives 5173, and "[::1]" gives nothing.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return std::nullopt;
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    port = authority.substr(colon + 1);
  }
  // A colon with nothing after it throws, unlike an address with no colon. The cap of five digits
  // keeps std::stoi from overflowing; what it lets through, up to 99999, is narrowed by the range
  // check below.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("Invalid port: " + std::string(port));
  const int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) throw std::invalid_argument("Invalid port: " + std::string(port));
  return n;
}

namespace {

// One per port asked for, kept for the life of the process: its lock, and the terminal that
// last revived it.
struct PortRevival {
  utils::AsyncMutex lock;
  std::string terminal_id;
  int port = 0;
};

// Entries are never erased and each sits behind its own pointer, so a reference held across a
// suspension stays valid while other ports are added.
PortRevival& revival_of(int port) {
  static std::map<int, std::unique_ptr<PortRevival>> revivals;
  auto& slot = revivals[port];
  if (!slot) slot = std::make_unique<PortRevival>();
  return *slot;
}

// The first terminal whose detected ports hold `port` or one of whose detected addresses holds
// its digits.
terminals::TerminalPtr terminal_of_port(int port) {
  const std::string digits = std::to_string(port);
  for (const auto& t : terminals::get_terminal_manager().get_all_terminals()) {
    // An exact port match is tried before the looser digit search, but terminal by terminal: an
    // earlier terminal with matching digits wins over a later one with the exact port.
    if (std::find(t->detected_ports.begin(), t->detected_ports.end(), port) != t->detected_ports.end()) return t;
    for (const auto& url : t->detected_urls) {
      if (url.find(digits) != std::string::npos) return t;
    }
  }
  return nullptr;
}

// The first application folder with a package.json and a vite.config.ts that names the port.
std::optional<fs::path> vite_folder_of_port(int port) {
  const fs::path dir = config::settings().PROJECTS_DIR;
  const std::string digits = std::to_string(port);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_directory(ec)) folders.push_back(e.path());
  }
  // Directory iteration has no set order; sorting makes the first match the same on each call.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders) {
    if (!fs::is_regular_file(f / "package.json", ec) || !fs::is_regular_file(f / "vite.config.ts", ec)) continue;
    std::ifstream in(f / "vite.config.ts", std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(digits) != std::string::npos) return f;
  }
  return std::nullopt;
}

json::object ensure_answer(const std::string& url, const char* status) {
  return json::object{{"url", url}, {"status", status}};
}

}  // namespace

net::Router artifacts_router() {
  net::Router r("/api/artifacts");

  r.post("/ensure", [](net::Request& req) -> net::awaitable<net::Response> {
    net::Schema schema{{"url", net::FieldType::String, true, nullptr, false}};
    auto body = net::validate_body(req, schema);
    const std::string url(body.at("url").get_string());
    std::optional<int> written;
    try {
      // A malformed port ends the request with status 500 and the parser's message, while an
      // address that names no port gets the ordinary "not_found" answer.
      written = explicit_port(url);
    } catch (const std::invalid_argument& e) {
      throw net::HttpError(500, e.what());
    }
    if (!written) co_return net::Response::json(ensure_answer(url, "not_found"));
    const int port = *written;
    // Probed before the lock is taken, so requests for a live port do not queue behind a revival.
    const bool alive = co_await apps::_port_alive(port);
    if (alive) co_return net::Response::json(ensure_answer(url, "running"));

    PortRevival& revival = revival_of(port);
    // The guard lives until the handler returns, so it also covers the start and the wait after
    // it; a second request for the same port goes on only when the first is finished.
    auto guard = co_await utils::scoped_lock(revival.lock);
    // A request that held the lock before may have revived it, here or on a port of its own.
    const bool revived = co_await apps::_port_alive(port);
    if (revived) co_return net::Response::json(ensure_answer(url, "running"));
    // The port asked for stays dead after a revival, because the new server listens elsewhere. The
    // recorded terminal is what keeps a repeated request from starting another server: it gets the
    // same new address. A stopped or failed terminal falls through to a fresh start.
    if (!revival.terminal_id.empty()) {
      const auto earlier = terminals::get_terminal_manager().get_terminal(revival.terminal_id);
      if (earlier && earlier->status != "stopped" && earlier->status != "error") {
        co_return net::Response::json(ensure_answer("http://localhost:" + std::to_string(revival.port), "restarted"));
      }
    }

    std::string working_dir;
    std::string sequence_id = "artifact-restart";
    // A terminal that matches settles the folder: if its working directory is empty the answer is
    // "not_found", and the Vite folders are not searched.
    if (const auto t = terminal_of_port(port)) {
      working_dir = t->working_dir;
      sequence_id = t->sequence_id;
    } else {
      // The search lists folders and reads files, which would block the loop, so it is offloaded
      // with its own copy of the port.
      const std::optional<fs::path> folder = co_await net::offload([port] { return vite_folder_of_port(port); });
      if (folder) working_dir = folder->string();
    }
    if (working_dir.empty()) co_return net::Response::json(ensure_answer(url, "not_found"));
    const auto npm = apps::find_on_child_path("npm");
    if (!npm) co_return net::Response::json(ensure_answer(url, "not_found"));

    int new_port = 0;
    try {
      new_port = apps::_find_available_port();
    } catch (const std::exception& e) {
      throw net::HttpError(500, e.what());
    }
    // The lone "--" makes npm hand the rest to the dev script, as in "npm run dev -- --port
    // 18800". The path is quoted because the command is a shell line.
    const std::string command = apps::shell_word(npm->string()) + " run dev -- --port " + std::to_string(new_port);
    halvo::process::Environment env = co_await apps::dev_server_environment();
    const std::string name = "dev-" + std::to_string(new_port);
    std::string failure;
    terminals::TerminalPtr started;
    try {
      started = co_await terminals::get_terminal_manager().create_terminal(command, sequence_id, working_dir,
                                                                           name, std::move(env));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The failure text stays empty when no terminal came back and nothing was thrown.
    if (!started) throw net::HttpError(500, "Failed to start the dev server: " + failure);
    // Recorded before the wait, so that a request which ends during the wait still leaves the
    // terminal for the next one to find.
    revival.terminal_id = started->id;
    revival.port = new_port;
    spdlog::info("Artifact dev server for port {} restarted on {}", port, new_port);
    // The new port is not probed afterwards: "restarted" says that the server was started and
    // given this time, not that it answers.
    co_await net::sleep_for(artifact_timings().sleep, artifact_timings().restart_wait);
    co_return net::Response::json(ensure_answer("http://localhost:" + std::to_string(new_port), "restarted"));
  });

  return r;
}

}  // namespace vexo::routers
