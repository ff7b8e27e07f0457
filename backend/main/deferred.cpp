// The deferred start-up: its steps, in order, as one background task once serving.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "main/lifespan.h"
#include "main/lifespan_internal.h"
#include "net/runtime.h"
#include "net/task.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/sessions.h"
#include "vexo/channels/messaging/registry.h"
#include "vexo/integrations/bluebubbles_client.h"
#include "vexo/integrations/discord_client.h"
#include "vexo/integrations/telegram_client.h"
#include "vexo/routers/discord_inbound.h"
#include "vexo/routers/telegram_inbound.h"
#include "vexo/search/indexer.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/mcp/mcp_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/snapshots/snapshot_manager.h"
#include "vexo/tools/integrations.h"
#include "vexo/vitals/vitals.h"
#include "vexo/voice/wake_word_engine.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- Deferred start-up ----

std::string bluebubbles_webhook_address() {
  const auto& s = config::settings();
  std::string base =
      s.BACKEND_PUBLIC_URL.empty() ? "http://localhost:" + std::to_string(s.BACKEND_PORT)
                                   : s.BACKEND_PUBLIC_URL;
  return integrations::bluebubbles::inbound_address(base);
}

int cleanup_tool_outputs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // The error_code form makes a missing folder count as nothing to do; the calls after it use the
  // throwing forms.
  if (!fs::is_directory(dir, ec)) return 0;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // is_symlink comes first because is_regular_file follows links, so a link to a plain file
    // would pass the second check alone.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    // File times are on the file clock and are converted so that they can be subtracted from the
    // system-clock `now`.
    const auto mtime = std::chrono::file_clock::to_sys(entry.last_write_time());
    // Strictly older: with the 604,800 s limit, a file of exactly 7 days stays and one a second
    // older goes.
    if (now - mtime > kToolOutputMaxAge) {
      fs::remove(entry.path());
      spdlog::debug("Cleaned up old tool output: {}", entry.path().filename().string());
      ++removed;
    }
  }
  return removed;
}

namespace {

// Only reports: it reads the settings and looks for the model folder, but starts nothing. Missing
// pieces change the text logged and do not fail the step.
net::awaitable<void> wake_word_summary() {
  const auto& s = config::settings();
  // The model comes with its Debian package: nothing to fetch.
  const fs::path model_dir = voice::wake_word_model_dir();
  std::error_code ec;
  const bool present = fs::is_directory(model_dir, ec);
  const std::string rule(60, '-');
  spdlog::info("{}", rule);
  spdlog::info("Audio pipeline: mode={}", s.AUDIO_MODE);
  if (s.WAKE_WORD_ENABLED) {
    spdlog::info("Wake word: ENABLED (keyword: {})", s.WAKE_WORD_MODEL);
    if (present) {
      spdlog::info("Offline model: present ({})", model_dir.string());
    } else {
      spdlog::info("Offline model: missing ({}; install pocketsphinx-en-us)", model_dir.string());
    }
    // Reduced to flags so that the log tells whether each value is set without showing it.
    const bool key = !s.AZURE_SPEECH_KEY.empty();
    const bool region = !s.AZURE_SPEECH_REGION.empty();
    spdlog::info("Speech service: key {}, region {}", key ? "set" : "missing",
                 region ? "set" : "missing");
    std::vector<std::string> missing;
    if (!present) missing.emplace_back("offline model");
    if (!key) missing.emplace_back("AZURE_SPEECH_KEY");
    if (!region) missing.emplace_back("AZURE_SPEECH_REGION");
    if (missing.empty()) {
      spdlog::info("Wake word ready — waiting for the /ws/audio connection");
    } else {
      std::string list;
      // The separator goes in front of each name but the first: without the model and the region
      // the list reads "offline model, AZURE_SPEECH_REGION".
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      spdlog::info("Wake word not ready — missing: {}", list);
    }
  } else {
    spdlog::info("Wake word: DISABLED");
    spdlog::info("Set WAKE_WORD_ENABLED=true to enable it");
  }
  spdlog::info("{}", rule);
  co_return;
}

net::awaitable<void> telegram_polling() {
  const auto& s = config::settings();
  if (s.TELEGRAM_BOT_TOKEN.empty()) co_return;
  if (!s.BACKEND_PUBLIC_URL.empty()) {
    spdlog::info("Telegram: public URL set, webhook mode (register webhook manually)");
    co_return;
  }
  // Telegram refuses getUpdates while a webhook is set, so the webhook is removed before polling
  // begins. A failed removal is only logged and polling is still tried.
  co_await net::warn_on_failure("delete_webhook failed (continuing)",
                                []() -> net::awaitable<void> {
                                  co_await integrations::telegram::delete_webhook();
                                }());
  // Caught here because the step has no guard in deferred_steps: an exception that escaped would
  // end the deferred run before the later steps.
  try {
    integrations::telegram::start_polling(routers::handle_polling_message);
    spdlog::info("Telegram: polling mode started");
  } catch (const std::exception& e) {
    spdlog::warn("Could not start Telegram polling: {}", e.what());
  }
}

net::awaitable<void> discord_gateway() {
  if (config::settings().DISCORD_BOT_TOKEN.empty()) co_return;
  try {
    integrations::discord::start_gateway(routers::handle_discord_message);
    spdlog::info("Discord: Gateway connection started");
  } catch (const std::exception& e) {
    spdlog::warn("Could not start Discord Gateway: {}", e.what());
  }
  co_return;
}

net::awaitable<void> bluebubbles_webhook() {
  const auto& s = config::settings();
  if (s.BLUEBUBBLES_URL.empty() || s.BLUEBUBBLES_PASSWORD.empty()) co_return;
  const auto cs = co_await asio::this_coro::cancellation_state;
  const std::string address = bluebubbles_webhook_address();
  try {
    // The client logs a failure; the address holds the inbound key and is never logged.
    const auto result = co_await integrations::bluebubbles::register_webhook(address);
    if (!result.contains("error")) spdlog::info("BlueBubbles webhook registered");
  } catch (const std::exception& e) {
    // Shutdown cancels the deferred task; passing that on ends the run here and keeps it from
    // being logged as a failed registration.
    if (net::cancelled(cs)) throw;
    spdlog::warn("Could not register BlueBubbles webhook: {}", e.what());
  }
}

net::awaitable<void> supabase_jwt_refresh() {
  auto& link = llm::cloud();
  if (!link.is_signed_in()) co_return;
  // Guarded inside the step, as its guard in the table is empty: a thrown error and a false result
  // both end as warnings, and the next step still runs.
  co_await net::warn_on_failure(
      "Supabase JWT refresh failed", [](auto& link) -> net::awaitable<void> {
        if (co_await link.refresh_supabase_token()) {
          spdlog::info("Supabase JWT force-refreshed on startup");
        } else {
          spdlog::warn("Could not refresh Supabase JWT on startup — refresh token may be expired");
        }
      }(link));
}

net::awaitable<void> worker_settings() {
  auto& link = llm::cloud();
  if (!link.is_signed_in()) co_return;
  co_await net::warn_on_failure("Worker settings init failed",
                                [](auto& link) -> net::awaitable<void> {
                                  const std::string org = co_await link.ensure_worker_settings();
                                  spdlog::info("Halvo org_id resolved: {}", org);
                                }(link));
  // Reached after a failed initialisation as well, since the guard above has already turned the
  // error into a warning.
  spdlog::info("Orbek proxy available: {}", link.is_orbek_proxy_available() ? "true" : "false");
}

// The organisation's integration tools, once the tokens are fresh and the organisation known.
net::awaitable<void> integration_tools() {
  if (!llm::cloud().is_signed_in()) co_return;
  co_await tools::fetch_integration_tools();
}

// One turn of the session_cleanup loop. A failure is logged by run_loop as "Session cleanup
// error", and the next turn comes after the interval, 30 minutes by default.
net::awaitable<void> session_cleanup_cycle() {
  cleanup_stale_sessions();
  // Conversations the senses have not heard of for a day are forgotten.
  const auto gone = senses::get_sensory_hub().forget_idle_sequences(std::chrono::hours(24));
  if (gone > 0) spdlog::debug("Forgot {} idle sensory sequence(s)", gone);
  co_return;
}

// A step made of a plain function.
std::function<net::awaitable<void>()> sync_step(std::function<void()> f) {
  // `f` lives in the closure, not in the coroutine's frame, so the returned function must outlive
  // the awaitable it makes; run_deferred sees to this by holding the steps. An exception from `f`
  // surfaces when the step is awaited, where its guard applies.
  return [f = std::move(f)]() -> net::awaitable<void> {
    f();
    co_return;
  };
}

}  // namespace

// The order carries dependencies: the JWT refresh precedes the worker settings, these precede the
// integration tools, and the tunnel is tried after all three.
std::vector<DeferredStep> deferred_steps() {
  // Asked when a step runs, not when the list is built. It looks at configuration and not at
  // sign-in: the three cloud loops start for a signed-out user too, and their cycles return early
  // until sign-in.
  auto configured = [] { return llm::cloud().is_configured(); };
  return {
      {"snapshots", "Snapshot manager initialization skipped",
       []() -> net::awaitable<void> {
         auto& m = snapshots::get_snapshot_manager();
         if (m.is_available()) co_await m.init_repo();
       }},
      {"mcp", "MCP initialization skipped",
       []() -> net::awaitable<void> { co_await mcp::get_mcp_manager().init(); }},
      {"supabase_jwt_refresh", "", supabase_jwt_refresh},
      {"worker_settings", "", worker_settings},
      {"integration_tools", "", integration_tools},
      {"hooks", "",
       []() -> net::awaitable<void> {
         // The built-in hooks are registered before the event goes out, so that they can receive
         // STARTUP.
         register_builtin_hooks();
         co_await get_hook_registry().emit(HookPayload(HookEvent::STARTUP));
       }},
      {"messaging_channels", "", sync_step(messaging::register_all_channels)},
      {"scheduler_start", "", sync_step([] { scheduler().start(); })},
      {"document_indexer", "Document indexer start failed", sync_step(search::start_indexer)},
      {"audio_cleanup_loop", "Could not start audio cleanup", sync_step([] {
         start_loop("audio_cleanup", senses::get_audio_manager().start_cleanup_loop());
       })},
      {"sensory_injection", "Could not auto-activate senses",
       sync_step(senses::auto_activate_always_on_senses)},
      {"vital_signs_loop", "Could not start vital signs sampling",
       sync_step([] { start_loop("vital_signs", vitals::start_vitals_sampler()); })},
      {"wake_word_summary", "", wake_word_summary},
      {"telegram_polling", "", telegram_polling},
      {"discord_gateway", "", discord_gateway},
      {"bluebubbles_webhook", "", bluebubbles_webhook},
      {"orbek_tunnel", "", sync_step(start_tunnel_if_ready)},
      {"tunnel_watchdog", "", sync_step([configured] {
         if (!configured()) return;
         // run_loop waits before its first cycle, so the watchdog first looks one interval after
         // this step, 60 s by default, which gives the tunnel started just before it time to
         // connect.
         start_loop("tunnel_watchdog", run_loop(&LifespanTimings::tunnel_watchdog_interval,
                                                tunnel_watchdog_cycle, "Tunnel watchdog error"));
       })},
      {"token_refresh_loop", "", sync_step([configured] {
         if (!configured()) return;
         // One refresher serves all turns, since it remembers the time of the last one.
         // std::function needs a copyable callable, and with a shared_ptr its copies share that
         // time.
         auto refresher = std::make_shared<TokenRefresher>();
         start_loop("token_refresh",
                    run_loop(&LifespanTimings::token_refresh_interval,
                             [refresher] { return refresher->cycle(); },
                             "Token refresh loop error"));
       })},
      {"wake_detection_loop", "", sync_step([configured] {
         if (!configured()) return;
         // Construction sets the starting point for the first gap: at the default 15 s interval
         // the first cycle normally sees about 15 s, below the 45 s threshold.
         auto detector = std::make_shared<WakeDetector>();
         start_loop("wake_detection",
                    run_loop(&LifespanTimings::wake_detection_interval,
                             [detector] { return detector->cycle(); }, "Wake detection error"));
       })},
      {"tool_output_cleanup", "Tool output cleanup failed",
       []() -> net::awaitable<void> {
         const fs::path dir = config::settings().TOOL_OUTPUT_DIR;
         const auto now = net::system_now();
         // Captured by reference: g++ 12 destroys a non-trivial capture twice inside
         // net::offload's co_await; the frame keeps `dir` alive meanwhile.
         co_await net::offload([&dir, now] { return cleanup_tool_outputs(dir, now); });
       }},
      {"session_cleanup_loop", "", sync_step([] {
         start_loop("session_cleanup", run_loop(&LifespanTimings::session_cleanup_interval,
                                                session_cleanup_cycle, "Session cleanup error"));
       })},
  };
}

// Takes the steps by value, so the frame keeps each closure alive while its coroutine runs. Steps
// are awaited one at a time, so a slow one holds back those after it.
net::awaitable<void> run_deferred(std::vector<DeferredStep> steps) {
  for (auto& step : steps) {
    spdlog::debug("deferred[step]: enter {}", step.name);
    if (step.guard.empty()) {
      // Nothing catches here: an exception leaves run_deferred, and the later steps and the
      // completion line are skipped.
      co_await step.run();
    } else {
      co_await net::warn_on_failure(step.guard, step.run());
    }
    spdlog::debug("deferred[step]: exit {}", step.name);
  }
  spdlog::info("Deferred initialization complete");
}

void start_deferred() { start_deferred(deferred_steps()); }

void start_deferred(std::vector<DeferredStep> steps) {
  // A call during a run is dropped together with its steps. Once the task has ended, a new call
  // starts a fresh one in its place.
  if (deferred_task().running()) return;
  deferred_task() = net::Task::start("deferred_init", run_deferred(std::move(steps)));
}

bool deferred_running() { return deferred_task().running(); }

}  // namespace vexo
