// The backend's one application object: CORS and token layers, the routers in their fixed
// order, the generated-audio mount and the WebSocket guard.
#pragma once

#include "net/app.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vexo {

struct AppOptions {
  std::string token;                    // per-launch token; empty turns the check off
  std::vector<std::string> cors_origins;
  std::filesystem::path audio_dir;      // served read-only at /media/audio
};

// Builds the application. Routers come from kRouterTable; the audio folder is created if
// missing.
std::unique_ptr<net::App> build_app(const AppOptions& opts);

// The preview origin's application: the preview proxy's one route, no token, no CORS, and a
// Host check that admits 127.0.0.1 and localhost with `port` (the port it listens on).
std::unique_ptr<net::App> build_preview_app(std::uint16_t port);

}  // namespace vexo
