#include "vexo/hub/event_socket.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "vexo/hub/connection_manager.h"

namespace vexo {

namespace json = boost::json;

namespace {

// Handles one message from a window; false ends the connection.
net::awaitable<bool> on_message(const net::WebSocketPtr& ws, const std::string& text) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) {
    spdlog::warn("Event socket: message is not JSON, closing the connection");
    co_return false;
  }
  const json::object* msg = v.if_object();
  if (!msg) co_return true;
  const json::value* type = msg->if_contains("type");
  if (!type || !type->is_string()) co_return true;
  const std::string_view t = type->as_string();
  auto& hub = ws_manager();
  if (t == "ping") {
    co_await ws->send_text(R"({"type":"pong"})");
  } else if (t == "set_active_sequence") {
    const json::value* id = msg->if_contains("sequence_id");
    if (id && id->is_string()) {
      hub.active_sequence_id = std::string(id->as_string());
    } else {
      hub.active_sequence_id.reset();
    }
  } else if (t == "audio_playback_ended") {
    hub.is_speaking = false;
  }
  // chat, approvals, questions and senses come with the agent runtime.
  co_return true;
}

}  // namespace

net::awaitable<void> serve_event_socket(net::WebSocketPtr ws) {
  auto& hub = ws_manager();
  hub.connect(ws);
  try {
    while (auto m = co_await ws->read()) {
      if (m->binary) continue;
      if (!co_await on_message(ws, m->data)) break;
    }
  } catch (...) {
    hub.disconnect(ws);
    throw;
  }
  hub.disconnect(ws);
}

void add_event_socket_routes(net::Router& router) {
  router.websocket("/ws", [](net::WebSocketPtr ws, net::Request&) -> net::awaitable<void> {
    co_await serve_event_socket(std::move(ws));
  });
}

}  // namespace vexo
