/*
 * Builds the backend's two applications: the main one, guarded by the launch token, and the
 * preview one, guarded by its Host gate.
 */
#include "main/app.h"

#include "main/middleware.h"
#include "net/host_gate.h"
#include "vexo/routers/preview.h"
#include "vexo/routers/routers.h"

#include <spdlog/spdlog.h>

namespace vexo {

std::unique_ptr<net::App> build_app(const AppOptions& opts) {
  auto app = std::make_unique<net::App>();
  // Outermost first: CORS answers preflights and decorates every reply, the 401 included.
  app->use(cors_middleware(opts.cors_origins));
  app->use(token_middleware(opts.token));
  // Requests pass the token middleware, while the head check and the upgrade guard are set
  // separately; all three get the same token.
  app->set_head_check(token_head_check(opts.token));
  app->set_upgrade_guard(websocket_token_guard(opts.token));
  for (const auto& entry : routers::kRouterTable) {
    app->include(entry.make());
  }
  // A failure is only logged and the mount is still made, so the application gets built.
  std::error_code ec;
  std::filesystem::create_directories(opts.audio_dir, ec);
  if (ec) spdlog::warn("Could not create {}: {}", opts.audio_dir.string(), ec.message());
  app->mount_static("/media/audio", opts.audio_dir);
  return app;
}

std::unique_ptr<net::App> build_preview_app(std::uint16_t port) {
  auto app = std::make_unique<net::App>();
  app->include(routers::preview_origin_router());
  // The closure shares ownership, so the gate outlives this function.
  auto gate = std::make_shared<net::HostGate>();
  gate->allow_host("127.0.0.1:" + std::to_string(port));
  gate->allow_host("localhost:" + std::to_string(port));
  app->set_gate([gate](const net::Request& req) { return gate->check(req); });
  return app;
}

}  // namespace vexo
