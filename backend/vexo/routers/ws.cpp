/*
 * Gathers the WebSocket endpoints into one router: the event socket, which receives run_chat_turn
 * as its chat handler, the terminal sockets, the camera with its own message limit, and the audio.
 */
#include "vexo/agent/chat_turn.h"
#include "vexo/hub/event_socket.h"
#include "vexo/routers/routers.h"
#include "vexo/terminals/terminal_sockets.h"
#include "vexo/senses/sense_sockets.h"

namespace vexo::routers {

net::Router ws_router() {
  net::Router r("");
  add_event_socket_routes(r, {.chat = run_chat_turn});
  terminals::add_terminal_socket_routes(r);
  r.websocket("/ws/camera", senses::camera_websocket).ws_message_limit(senses::kCameraMessageLimit);
  r.websocket("/ws/audio", senses::audio_websocket);
  return r;
}

}  // namespace vexo::routers
