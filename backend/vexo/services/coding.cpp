/*
 * Turns the MCP_SERVERS setting into a list of per-server states held by one process-wide manager.
 * Start-up parses the setting, rebuilds the list and logs a tally, and shutdown empties the list
 * again.
 */
#include "vexo/services/coding.h"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"

namespace vexo::coding {

namespace json = boost::json;

namespace {

// Either flag is enough to turn a server off. A flag that is not a boolean, such as "disabled":
// "yes", is ignored, and a config that is not an object counts as enabled.
bool is_disabled(const json::value& cfg) {
  const auto* o = cfg.if_object();
  if (!o) return false;
  if (const auto* d = o->if_contains("disabled"); d && d->is_bool() && d->as_bool()) return true;
  if (const auto* e = o->if_contains("enabled"); e && e->is_bool() && !e->as_bool()) return true;
  return false;
}

}  // namespace

boost::asio::awaitable<void> McpManager::init() {
  const std::string& text = config::settings().MCP_SERVERS;
  json::error_code ec;
  const json::value v = json::parse(text.empty() ? std::string("{}") : text, ec);
  // Checked before the list is cleared, so a bad setting leaves the earlier states in place.
  if (ec || !v.is_object()) throw std::runtime_error("MCP_SERVERS is not a JSON object");
  servers_.clear();
  const auto& configs = v.as_object();
  if (configs.empty()) co_return;
  int connected = 0;
  for (const auto& [name, cfg] : configs) {
    McpServerState st{std::string(name), "disabled", {}};
    if (!is_disabled(cfg)) {
      // The protocol client comes with the coding workspace; until then no server connects.
      st.status = "failed";
      st.error = "MCP client not available in this build";
    }
    if (st.status == "connected") ++connected;
    servers_.push_back(std::move(st));
  }
  spdlog::info("MCP: {}/{} servers connected", connected, configs.size());
}

boost::asio::awaitable<void> McpManager::shutdown() {
  servers_.clear();
  spdlog::info("MCP: all servers disconnected");
  co_return;
}

McpManager& get_mcp_manager() {
  static McpManager m;
  return m;
}

}  // namespace vexo::coding
