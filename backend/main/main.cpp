// The backend program: logging, crash-trace log, settings, the application, then the lifespan
// around serving on BACKEND_HOST:BACKEND_PORT.
#include "main/app.h"
#include "main/tools_link.h"
#include "main/lifespan.h"
#include "main/middleware.h"
#include "main/process_setup.h"
#include "net/runtime.h"
#include "net/server.h"
#include "vexo/agent/approval.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/maker_cloud.h"
#include "vexo/routers/common.h"
#include "vexo/routers/preview.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main() {
  vexo::setup_logging();
  const std::size_t descriptors = vexo::raise_descriptor_limit();
  vexo::setup_fault_handler();
  vexo::log_ssl_bootstrap();

  vexo::config::Settings* s = nullptr;
  try {
    s = &vexo::config::settings();
  } catch (const std::exception& e) {
    spdlog::critical("Invalid settings: {}", e.what());
    return 1;
  }

  const std::string token = vexo::launch_token();
  if (token.empty()) {
    spdlog::warn("HALVO_PHONE_BACKEND_TOKEN is not set: the backend token check is off");
  }
  const auto origins = vexo::cors_origins(std::getenv("HALVO_PHONE_EXTRA_CORS_ORIGIN"));
  auto app = vexo::build_app({
      .token = token,
      .cors_origins = origins,
      .audio_dir = s->AUDIO_DIR,
  });
  // Connections take one descriptor each; the database, logs and child processes need some.
  constexpr std::size_t kReservedDescriptors = 256;
  if (descriptors > 2 * kReservedDescriptors)
    app->limits.max_connections =
        std::min(app->limits.max_connections, descriptors - kReservedDescriptors);
  else
    app->limits.max_connections = std::min<std::size_t>(app->limits.max_connections, descriptors / 2);
  auto announce = [](const boost::json::object& msg) { vexo::ws_manager().broadcast(msg); };
  auto windows = [] { return !vexo::ws_manager().active_connections.empty(); };
  vexo::get_approval_manager().set_broadcast_callback(announce);
  vexo::get_approval_manager().set_window_check(windows);
  vexo::get_plan_approval_manager().set_broadcast_callback(announce);
  vexo::get_plan_approval_manager().set_window_check(windows);

  auto& io = net::io();
  net::Server server(io, *app);
  server.on_access(vexo::log_access);
  // The preview origin: dev servers' pages get an origin of their own, apart from the API's.
  const std::uint16_t preview_port = vexo::routers::configured_preview_port();
  auto preview_app = vexo::build_preview_app(preview_port);
  net::Server preview_server(io, *preview_app);
  preview_server.on_access(vexo::log_access);

  int exit_code = 0;
  bool stopping = false;
  vexo::install_crash_handlers([&](int signo) {
    if (stopping) return;
    stopping = true;
    exit_code = 128 + signo;
    server.stop();
    preview_server.stop();
    boost::asio::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          try {
            co_await vexo::shutdown();
          } catch (const std::exception& e) {
            // A step cancelled at its deadline must not keep the process from ending.
            spdlog::warn("Shutdown ended early: {}", e.what());
          }
          io.stop();
        },
        boost::asio::detached);
  });

  // The one way to the cloud, for the lifespan, the routes and the clients.
  vexo::llm::MakerCloud cloud([] { return vexo::local_auth_headers(); });
  vexo::llm::install_cloud(&cloud);
  vexo::install_tools_link();
  try {
    vexo::startup_critical();
  } catch (const std::exception&) {
    // The critical path has logged the failure and written startup_error.txt.
    return 1;
  }

  std::uint16_t api_port = 0;
  try {
    const auto port = server.listen(s->BACKEND_HOST, static_cast<std::uint16_t>(s->BACKEND_PORT));
    api_port = port;
    vexo::install_host_gate(*app, port, s->BACKEND_PUBLIC_URL, origins);
    spdlog::info("Backend listening on http://{}:{}", s->BACKEND_HOST, port);
  } catch (const std::exception& e) {
    spdlog::critical("Could not listen on {}:{}: {}", s->BACKEND_HOST, s->BACKEND_PORT, e.what());
    return 1;
  }
  server.start();
  try {
    preview_server.listen("127.0.0.1", preview_port);
    preview_server.start();
    spdlog::info("Preview origin listening on http://127.0.0.1:{}", preview_port);
  } catch (const std::exception& e) {
    spdlog::warn("Could not listen on 127.0.0.1:{} for previews: {}", preview_port, e.what());
  }
  vexo::routers::set_own_ports(api_port, preview_port);
  vexo::start_deferred();
  io.run();
  if (stopping) {
    // Signalled: the ordered shutdown has run. End here, without running the destructors of
    // process-wide objects that other threads (pool, log readers) may still be using.
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
  }
  return exit_code;
}
