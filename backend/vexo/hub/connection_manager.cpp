/*
 * Keeps the list of open sockets and sends announcements to them. A broadcast serialises the
 * message, posts it to a copy of the list, and afterwards removes the sockets that refused it,
 * closing those still open in the background.
 */
#include "vexo/hub/connection_manager.h"

#include <algorithm>
#include <exception>

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"

namespace vexo {

void ConnectionManager::connect(net::WebSocketPtr ws) {
  if (ws) active_connections.push_back(std::move(ws));
}

void ConnectionManager::disconnect(const net::WebSocketPtr& ws) {
  const auto it = std::find(active_connections.begin(), active_connections.end(), ws);
  if (it != active_connections.end()) active_connections.erase(it);
}

void ConnectionManager::broadcast(const boost::json::object& msg) {
  try {
    if (active_connections.empty()) return;
    const std::string text = boost::json::serialize(msg);
    // The copy keeps the loop valid if the list changes during the pass, and its pointers keep the
    // sockets alive.
    const auto snapshot = active_connections;
    std::vector<net::WebSocketPtr> dead;
    for (const auto& ws : snapshot) {
      bool ok = false;
      try {
        ok = ws->post_text(text);
      } catch (const std::exception& e) {
        spdlog::debug("Broadcast send failed: {}", e.what());
      }
      // A socket that threw also counts as refusing, because `ok` is still false.
      if (!ok) dead.push_back(ws);
    }
    for (const auto& ws : dead) {
      disconnect(ws);
      // A window whose queue overflowed is still connected but would miss every later event:
      // close it so that it notices and reconnects.
      if (ws->is_open()) net::spawn("ws close (send queue full)", ws->close(1013, "Send queue full"));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Broadcast failed: {}", e.what());
  }
}

// Built on the first call and shared by all callers from then on.
ConnectionManager& ws_manager() {
  static ConnectionManager manager;
  return manager;
}

}  // namespace vexo
