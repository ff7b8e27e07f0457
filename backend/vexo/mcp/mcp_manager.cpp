/*
 * Keeps one process-wide set of MCP servers in lists keyed by server name: configurations, live
 * clients and statuses, plus error texts. Startup loads the saved configuration and connects the
 * enabled servers together; adding, restarting or removing one takes that name's lock and drops
 * its old client first, so two such changes to one server cannot interleave while different
 * servers proceed side by side. Connection failures are recorded as status and error, not thrown.
 * Tools of connected clients are offered under prefixed names, and handle_mcp_tool maps such a
 * name back to its server and calls it.
 */
#include "vexo/mcp/mcp_manager.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/notice.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/mcp/mcp_client.h"

namespace vexo::mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The pointer is good only until an entry is added or erased, so it must not be held across a
// suspension.
template <class V>
V* find_in(std::vector<std::pair<std::string, V>>& list, const std::string& key) {
  for (auto& [k, v] : list) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <class V>
const V* find_in(const std::vector<std::pair<std::string, V>>& list, const std::string& key) {
  for (const auto& [k, v] : list) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <class V>
void put(std::vector<std::pair<std::string, V>>& list, const std::string& key, V value) {
  if (auto* v = find_in(list, key)) {
    *v = std::move(value);
  } else {
    list.emplace_back(key, std::move(value));
  }
}

template <class V>
void erase_from(std::vector<std::pair<std::string, V>>& list, const std::string& key) {
  std::erase_if(list, [&](const auto& p) { return p.first == key; });
}

// Runs the operations at once and waits for all of them (their failures are theirs to log).
asio::awaitable<void> all_of(std::vector<asio::awaitable<void>> ops) {
  if (ops.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the handlers because they may still run after this coroutine has been cancelled
  // and its frame is gone.
  auto left = std::make_shared<std::size_t>(ops.size());
  auto done = std::make_shared<net::Notice>(ex);
  for (auto& op : ops) {
    // The exception is dropped but the operation is still counted, so one failure cannot leave the
    // waiter hanging.
    asio::co_spawn(ex, std::move(op), [left, done](std::exception_ptr) {
      if (--*left == 0) done->fire();
    });
  }
  while (*left > 0) co_await done->wait();
}

asio::awaitable<void> disconnect_held(std::shared_ptr<MCPClient> c) { co_await c->disconnect(); }

std::optional<std::string> read_config_row() {
  auto session = database::get_session();
  auto stmt = session.prepare("SELECT value FROM appsetting WHERE key = ?");
  stmt.bind(1, std::string_view(kConfigRow));
  if (!stmt.step()) return std::nullopt;
  return stmt.column_text(0);
}

void write_config_row(const std::string& text) {
  auto session = database::get_session();
  auto stmt = session.prepare(
      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  stmt.bind(1, std::string_view(kConfigRow)).bind(2, text);
  stmt.run();
  session.commit();
}

// Runs detached from save_config, so it owns its text; the lambda may refer to it because this
// frame waits for the write. A failure is only logged: the new value stays in the settings in
// memory.
asio::awaitable<void> save_row(std::string text) {
  std::string failure;
  try {
    co_await net::offload([&text] { write_config_row(text); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::debug("Failed to save MCP config to DB: {}", failure);
}

}  // namespace

// Works on bytes, so my-fs becomes my_fs and a two-byte UTF-8 letter becomes two underscores. The
// mapping cannot be undone, which is why parse_mcp_tool_name sanitizes known names and compares.
std::string _sanitize_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

MCPManager& get_mcp_manager() {
  static MCPManager m;
  return m;
}

utils::AsyncMutex& MCPManager::name_lock(const std::string& name) {
  // Entries stay after remove_server, since a guard or a waiter may still refer to the mutex;
  // holding it by pointer keeps its address fixed.
  auto& slot = locks_[name];
  if (!slot) slot = std::make_unique<utils::AsyncMutex>();
  return *slot;
}

// Returns a shared owner, so a caller can go on using the client across a suspension while
// drop_client takes it off the list.
std::shared_ptr<MCPClient> MCPManager::client(const std::string& name) const {
  const auto* c = find_in(clients_, name);
  return c ? *c : nullptr;
}

std::string MCPManager::status_of(const std::string& name) const {
  const auto* s = find_in(status_, name);
  return s ? *s : "unknown";
}

void MCPManager::clear() {
  configs_.clear();
  clients_.clear();
  status_.clear();
  errors_.clear();
}

asio::awaitable<void> MCPManager::init() {
  std::string text = config::settings().MCP_SERVERS;
  std::optional<std::string> row;
  std::string row_failure;
  try {
    row = co_await net::offload([] { return read_config_row(); });
  } catch (const std::exception& e) {
    row_failure = e.what();
  }
  if (!row_failure.empty()) spdlog::warn("MCP: cannot read the saved configuration: {}", row_failure);
  if (row) {
    json::error_code ec;
    const json::value saved = json::parse(*row, ec);
    // A saved row wins over MCP_SERVERS only if it parses to an object; a missing, unreadable or
    // broken row leaves the setting in force.
    if (!ec && saved.is_object()) {
      text = *row;
    } else {
      spdlog::warn("MCP: the saved configuration is not a JSON object; MCP_SERVERS is used");
    }
  }
  json::error_code ec;
  json::value v = json::parse(text, ec);
  // Text that is no JSON counts as no servers, but valid JSON of another kind throws below.
  if (ec) v = json::object{};
  if (!v.is_object()) throw std::runtime_error("MCP_SERVERS is not a JSON object");

  configs_.clear();
  for (const auto& [key, entry] : v.as_object()) {
    const std::string name(key);
    try {
      // Thrown to share the handler below: a bad entry is marked failed and skipped, and the
      // others still load.
      if (!entry.is_object()) throw ConfigError("Input should be a valid dictionary");
      put(configs_, name, MCPServerConfig::from_json(entry.as_object()));
    } catch (const ConfigError& e) {
      spdlog::warn("MCP config error for '{}': {}", name, e.what());
      put(status_, name, std::string("failed"));
      errors_[name] = e.what();
    }
  }
  if (configs_.empty()) co_return;

  std::vector<asio::awaitable<void>> ops;
  for (const auto& [name, cfg] : configs_) {
    if (cfg.enabled) {
      // The coroutine starts only when all_of spawns it, after this loop, so it takes copies of
      // the name and configuration.
      ops.push_back(connect_guarded(name, cfg));
    } else {
      put(status_, name, std::string("disabled"));
    }
  }
  const bool started = !ops.empty();
  co_await all_of(std::move(ops));
  if (started) {
    std::size_t connected = 0;
    // The total counts disabled servers too: with three configured, one disabled and one failing,
    // the log says 1/3.
    for (const auto& [name, cfg] : configs_) {
      if (status_of(name) == "connected") ++connected;
    }
    spdlog::info("MCP: {}/{} servers connected", connected, configs_.size());
  }
}

asio::awaitable<void> MCPManager::connect_guarded(std::string name, MCPServerConfig cfg) {
  auto guard = co_await utils::scoped_lock(name_lock(name));
  co_await drop_client(name);
  co_await connect_server(name, std::move(cfg));
}

// The caller holds the name's lock and has dropped its client.
asio::awaitable<void> MCPManager::connect_server(std::string name, MCPServerConfig cfg) {
  auto c = std::make_shared<MCPClient>(name, cfg.timeout);
  errors_.erase(name);
  const bool has_url = cfg.url && !cfg.url->empty();
  const bool stdio = cfg.type == "stdio" && !cfg.command.empty();
  // Refuses stdio without a command and the other types without a url: type sse with an empty url
  // is recorded as "invalid config: type=sse".
  if (!stdio && !(has_url && (cfg.type == "sse" || cfg.type == "streamable_http"))) {
    const std::string error = "invalid config: type=" + cfg.type;
    spdlog::warn("MCP [{}] {}", name, error);
    put(status_, name, std::string("failed"));
    errors_[name] = error;
    co_return;
  }
  std::string failure;
  try {
    if (stdio) {
      std::optional<TextMap> env;
      if (!cfg.env.empty()) env = cfg.env;
      co_await c->connect_stdio(cfg.command, std::move(env));
    } else {
      std::optional<TextMap> headers;
      if (!cfg.headers.empty()) headers = cfg.headers;
      if (cfg.type == "sse") {
        co_await c->connect_sse(*cfg.url, std::move(headers));
      } else {
        co_await c->connect_streamable_http(*cfg.url, std::move(headers));
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // An empty failure means success below, so an exception without a message needs a text of its
    // own.
    if (failure.empty()) failure = net::exception_type_name(e);
  }
  if (!failure.empty()) {
    spdlog::warn("MCP [{}] connection failed: {}", name, failure);
    put(status_, name, std::string("failed"));
    errors_[name] = failure;
    co_return;
  }
  put(clients_, name, c);
  put(status_, name, std::string("connected"));
}

asio::awaitable<void> MCPManager::drop_client(const std::string& name) {
  auto c = client(name);
  if (!c) co_return;
  // Taken off the list before the wait, so other coroutines cannot look up a client that is
  // closing; the local pointer keeps it alive.
  erase_from(clients_, name);
  co_await c->disconnect();
}

std::vector<llm::ToolDefinition> MCPManager::get_all_tools() const {
  std::vector<llm::ToolDefinition> out;
  for (const auto& [server, c] : clients_) {
    if (!c->connected()) continue;
    for (const auto& t : c->cached_tools()) {
      llm::ToolDefinition d;
      // Server my-fs with tool read.file gives mcp_my_fs_read_file.
      d.name = "mcp_" + _sanitize_name(server) + "_" + _sanitize_name(t.name);
      d.description = t.description.empty() ? "MCP tool from " + server : t.description;
      d.parameters = t.input_schema ? *t.input_schema : json::object{{"type", "object"}, {"properties", json::object{}}};
      if (!d.parameters.contains("type")) d.parameters["type"] = "object";
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> MCPManager::parse_mcp_tool_name(const std::string& full) const {
  if (!full.starts_with("mcp_")) return std::nullopt;
  const std::string_view rest = std::string_view(full).substr(4);
  for (const auto& [server, c] : clients_) {
    // For mcp_my_fs_read_file the prefix is my_fs_ and the part read_file; the cached tool
    // read.file sanitizes to the same text, so its real name is returned. Without a match the part
    // itself is used as the tool name.
    const std::string prefix = _sanitize_name(server) + "_";
    if (!rest.starts_with(prefix)) continue;
    const std::string part(rest.substr(prefix.size()));
    for (const auto& t : c->cached_tools()) {
      if (_sanitize_name(t.name) == part) return std::pair{server, t.name};
    }
    return std::pair{server, part};
  }
  return std::nullopt;
}

asio::awaitable<std::string> MCPManager::call_tool(std::string server, std::string tool, json::object args) {
  auto c = client(server);
  if (!c) co_return "MCP server '" + server + "' not found";
  if (!c->connected()) co_return "MCP server '" + server + "' is not connected";
  co_return co_await c->call_tool(std::move(tool), std::move(args));
}

json::array MCPManager::get_servers_status() const {
  std::vector<std::string> names;
  // Starts from the statuses because an entry that failed validation has a status but no
  // configuration; it is shown with type unknown, enabled false and a null config.
  for (const auto& [name, s] : status_) names.push_back(name);
  for (const auto& [name, cfg] : configs_) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  json::array out;
  for (const auto& name : names) {
    const auto* cfg = find_in(configs_, name);
    const auto c = client(name);
    json::object e;
    e["name"] = name;
    e["status"] = status_of(name);
    e["type"] = cfg ? cfg->type : std::string("unknown");
    e["tool_count"] = c ? c->cached_tools().size() : 0;
    e["enabled"] = cfg ? cfg->enabled : false;
    e["config"] = cfg ? json::value(cfg->to_json(true)) : json::value(nullptr);
    if (const auto it = errors_.find(name); it != errors_.end()) e["error"] = it->second;
    out.emplace_back(std::move(e));
  }
  return out;
}

void MCPManager::save_config() {
  json::object all;
  // Written unmasked, because init reads this text back.
  for (const auto& [name, cfg] : configs_) all[name] = cfg.to_json();
  std::string text = json::serialize(all);
  config::settings().MCP_SERVERS = text;
  net::spawn("MCP config save", save_row(std::move(text)));
}

asio::awaitable<std::string> MCPManager::add_server(std::string name, MCPServerConfig cfg) {
  auto guard = co_await utils::scoped_lock(name_lock(name));
  co_await drop_client(name);
  put(configs_, name, cfg);
  // Saved before connecting, so a server that fails to connect keeps its configuration and can be
  // restarted.
  save_config();
  if (cfg.enabled) {
    co_await connect_server(name, cfg);
  } else {
    put(status_, name, std::string("disabled"));
  }
  co_return status_of(name);
}

asio::awaitable<void> MCPManager::remove_server(std::string name) {
  auto guard = co_await utils::scoped_lock(name_lock(name));
  co_await drop_client(name);
  erase_from(configs_, name);
  erase_from(status_, name);
  errors_.erase(name);
  save_config();
}

asio::awaitable<std::string> MCPManager::restart_server(std::string name) {
  auto guard = co_await utils::scoped_lock(name_lock(name));
  co_await drop_client(name);
  const auto* found = find_in(configs_, name);
  if (!found) co_return "not_found";
  // Copied because another coroutine may change configs_ while this one waits to connect. The
  // enabled flag is not consulted, so a restart also connects a disabled server.
  MCPServerConfig cfg = *found;
  co_await connect_server(name, std::move(cfg));
  co_return status_of(name);
}

asio::awaitable<void> MCPManager::shutdown() {
  std::vector<asio::awaitable<void>> ops;
  // The list is emptied before the waits, so lookups made meanwhile find no client that is
  // closing. The configurations are kept.
  auto clients = std::move(clients_);
  clients_.clear();
  // Each disconnect holds its client: a shutdown cut off at its time limit ends here while they go on.
  for (auto& [name, c] : clients) ops.push_back(disconnect_held(c));
  co_await all_of(std::move(ops));
  status_.clear();
  spdlog::info("MCP: all servers disconnected");
}

// Both arguments are references, so the caller must keep them alive until this finishes. Standard
// exceptions become the returned text.
asio::awaitable<std::string> handle_mcp_tool(const std::string& full_name, const json::object& args) {
  std::string failure;
  try {
    auto parsed = get_mcp_manager().parse_mcp_tool_name(full_name);
    if (!parsed) co_return "Unknown MCP tool: " + full_name;
    co_return co_await get_mcp_manager().call_tool(parsed->first, parsed->second, args);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return "MCP tool call failed: " + failure;
}

}  // namespace vexo::mcp
