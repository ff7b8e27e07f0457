// The event hub: the open /ws connections of the interface's windows, and the announcements
// that go to all of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "net/websocket.h"

namespace vexo {

class ConnectionManager {
 public:
  // Appends an accepted connection (the upgrade has been accepted by the server already).
  void connect(net::WebSocketPtr ws);
  // Removes it; a connection not in the list is ignored.
  void disconnect(const net::WebSocketPtr& ws);
  // Serialises `msg` once and queues it on every connection of the list as it stands now, in
  // list order, without waiting for the writes. A connection that refuses it (closed, or its
  // send queue full because the window does not read) is disconnected after the pass, and one
  // still open is closed (1013) so that its window reconnects; a slow window never holds the
  // others back. Never throws.
  void broadcast(const boost::json::object& msg);

  std::vector<net::WebSocketPtr> active_connections;
  bool is_speaking = false;
  std::optional<std::string> active_sequence_id;
};

// The one process-wide hub.
// Thread: the loop thread only.
ConnectionManager& ws_manager();

}  // namespace vexo
