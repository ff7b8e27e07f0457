// The sockets of the main window's webcam and microphone. Both are admitted only with the
// per-launch token (the backend's upgrade guard). /ws/camera hands frames to the camera store
// while the eyes are open and never switches them; /ws/audio opens the ears while it is
// connected and stores the PCM it receives.
#pragma once

#include <cstddef>

#include "net/http.h"
#include "net/websocket.h"

namespace vexo::senses {

// A webcam frame is well under 100 KB; larger camera messages close the socket.
inline constexpr std::size_t kCameraMessageLimit = 4u << 20;

// Text messages: {"type":"frame","data":<base64>,"media_type"?} and {"type":"ping"} (answered
// {"type":"pong"}); anything else is ignored.
net::awaitable<void> camera_websocket(net::WebSocketPtr ws, net::Request& req);

// Binary messages: 16 kHz mono 16-bit PCM for the microphone store; {"type":"ping"} is
// answered {"type":"pong"}. The ears close again when the socket ends.
net::awaitable<void> audio_websocket(net::WebSocketPtr ws, net::Request& req);

}  // namespace vexo::senses
