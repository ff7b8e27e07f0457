// The interface's event socket /ws: one per open window, held by the event hub.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"
#include "vexo/agent/agent_context.h"

namespace vexo {

// Runs one agent turn for `ctx`, handing each display chunk to `emit` (false: stop).
using ChatChunkSink = std::function<net::awaitable<bool>(std::string_view chunk)>;
using ChatTurn = std::function<net::awaitable<void>(AgentContext& ctx, std::string message,
                                                    const ChatChunkSink& emit)>;

struct EventSocketOptions {
  // The turn behind `chat`; without one, chats are ignored.
  ChatTurn chat;
};

// Adds the WebSocket route /ws: the connection joins ws_manager() while it is open. Handled
// messages: {"type":"ping"} → {"type":"pong"} to the sender; set_active_sequence
// {sequence_id} sets ws_manager().active_sequence_id (null or absent clears it);
// audio_playback_ended clears is_speaking; sense_activated {sense: camera|audio} opens that
// sense when it is closed and answers sense_ack {sense, active: true}; sense_deactivated
// closes it; activate_sense_request {sense} is broadcast to every window as
// activate_sense {sense}; chat {message, sequence_id?} runs a turn in the
// session (created when unknown) and answers chat_start {sequence_id}, one chat_chunk
// {content} per display chunk and chat_end {sequence_id}. Chats of one socket run one after
// another while the socket keeps reading; a failing turn ends with the line
// "❌ **Erreur:** <message>" and chat_end, and leaves the socket open. A text that is not
// JSON ends the connection; other types are ignored.
void add_event_socket_routes(net::Router& router, EventSocketOptions options = {});

// The handler itself, for routers that mount it elsewhere and for tests.
net::awaitable<void> serve_event_socket(net::WebSocketPtr ws, EventSocketOptions options = {});

}  // namespace vexo
