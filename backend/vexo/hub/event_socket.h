// The interface's event socket /ws: one per open window, held by the event hub.
#pragma once

#include "net/router.h"

namespace vexo {

// Adds the WebSocket route /ws: the connection joins ws_manager() while it is open. Handled
// messages: {"type":"ping"} → {"type":"pong"} to the sender; set_active_sequence
// {sequence_id} sets ws_manager().active_sequence_id (null or absent clears it);
// audio_playback_ended clears is_speaking. A text that is not JSON ends the connection; other
// types are ignored.
void add_event_socket_routes(net::Router& router);

// The handler itself, for routers that mount it elsewhere and for tests.
net::awaitable<void> serve_event_socket(net::WebSocketPtr ws);

}  // namespace vexo
