#include "main/lifespan.h"

#include <cxxabi.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/env_file.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/hub/sessions.h"
#include "vexo/services/channels.h"
#include "vexo/services/coding.h"
#include "vexo/services/devtools.h"
#include "vexo/services/search.h"
#include "vexo/services/senses.h"
#include "vexo/services/snapshots.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

LifespanTimings& lifespan_timings() {
  static LifespanTimings t;
  return t;
}

SchedulerManager& scheduler() {
  static SchedulerManager s;
  return s;
}

// ---- Errors ----

std::string exception_type_name(const std::exception& e) {
  int status = 0;
  const char* raw = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : raw;
  // boost::wrapexcept<boost::system::system_error> names the wrapped type.
  if (const auto lt = name.find('<'); lt != std::string::npos) {
    const std::string outer = name.substr(0, lt);
    if (outer.ends_with("wrapexcept") && name.ends_with(">")) {
      name = name.substr(lt + 1, name.size() - lt - 2);
    } else {
      name = outer;
    }
  }
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string startup_error_text(const std::exception& e, const std::vector<std::string>& steps) {
  std::string text = exception_type_name(e) + ": " + e.what() + "\n\n";
  text += "Trace (critical start-up steps; the last one failed):\n";
  for (const auto& s : steps) text += "  " + s + "\n";
  return text;
}

namespace {

bool is_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

void log_task_failure(const std::string& name, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Task {} failed: {}: {}", name, exception_type_name(ex), ex.what());
  } catch (...) {
    spdlog::error("Task {} failed: unknown exception", name);
  }
}

std::string seconds_text(milliseconds d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

double seconds_between(std::chrono::system_clock::time_point a,
                       std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A background task on net::io() that can be cancelled and awaited with a time limit.
class BackgroundTask {
 public:
  // A failure other than a requested cancellation is logged as "Task <name> failed: <type>:
  // <message>" when `log_failure` is set; it is kept for error() in any case.
  void start(std::string name, net::awaitable<void> body, bool log_failure = true) {
    auto st = std::make_shared<State>(net::io());
    state_ = st;
    asio::co_spawn(
        net::io(), std::move(body),
        asio::bind_cancellation_slot(
            st->signal.slot(), [st, name = std::move(name), log_failure](std::exception_ptr e) {
              st->done = true;
              st->error = e;
              st->done_timer.cancel();
              if (e && log_failure && !st->cancel_requested) log_task_failure(name, e);
            }));
  }

  bool running() const { return state_ && !state_->done; }

  void cancel() {
    if (!running()) return;
    state_->cancel_requested = true;
    state_->signal.emit(asio::cancellation_type::terminal);
  }

  // Waits until the task has ended or `limit` has passed; true when it has ended.
  net::awaitable<bool> wait(milliseconds limit) {
    auto st = state_;
    if (!st || st->done) co_return true;
    co_await (st->done_timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              net::sleep_for(limit));
    co_return st->done;
  }

  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

 private:
  struct State {
    explicit State(asio::io_context& io) : done_timer(io, asio::steady_timer::time_point::max()) {}
    asio::cancellation_signal signal;
    asio::steady_timer done_timer;  // cancelled when the task ends, which wakes the waiters
    bool done = false;
    bool cancel_requested = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// The loop is created first, so that it outlives the timers these objects hold.
BackgroundTask& deferred_task() {
  net::io();
  static BackgroundTask t;
  return t;
}

std::map<std::string, BackgroundTask>& loops() {
  net::io();
  static std::map<std::string, BackgroundTask> m;
  return m;
}

void start_loop(const std::string& name, net::awaitable<void> body) {
  auto& task = loops()[name];
  task.cancel();
  task.start(name, std::move(body));
}

// Runs `cycle` every `interval` (read at each turn, so tests can shorten it) until cancelled;
// a failing cycle is logged as "<error_text>: <error>".
net::awaitable<void> run_loop(milliseconds LifespanTimings::*interval,
                              std::function<net::awaitable<void>()> cycle,
                              std::string error_text) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    co_await net::sleep_for(lifespan_timings().*interval);
    try {
      co_await cycle();
    } catch (const std::exception& e) {
      if (is_cancelled(cs)) throw;
      spdlog::warn("{}: {}", error_text, e.what());
    }
  }
}

asio::thread_pool& wake_word_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// The env files that the settings read, for the start-up configuration line. The settings
// object does not record them; this follows its rule: the override file when one is named,
// else the program folder's .env.electron and .env.local.
std::string env_files_read(const config::Settings& s) {
  std::vector<fs::path> files;
  auto override_file = s.getenv("HALVO_PHONE_ENV_FILE");
  if (!override_file || override_file->empty()) override_file = s.getenv("HALVOKESSA_ENV_FILE");
  std::error_code ec;
  if (override_file && !override_file->empty()) {
    if (fs::is_regular_file(*override_file, ec)) files.emplace_back(*override_file);
  } else {
    for (const char* name : {".env.electron", ".env.local"}) {
      const fs::path p = s.PROJECT_ROOT / name;
      if (fs::is_regular_file(p, ec)) files.push_back(p);
    }
  }
  if (files.empty()) return "none";
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += f.string();
  }
  return out;
}

const char* set_or_empty(const std::string& v) { return v.empty() ? "empty" : "set"; }

}  // namespace

// ---- Process ----

namespace {

std::string signal_name(int n) {
  switch (n) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIG" + std::to_string(n);
  }
}

std::unique_ptr<asio::signal_set>& signal_set() {
  net::io();
  static std::unique_ptr<asio::signal_set> s;
  return s;
}

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  if (const auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::critical("Unhandled exception — {}: {}", exception_type_name(ex), ex.what());
    } catch (...) {
      spdlog::critical("Unhandled exception — unknown");
    }
  }
  spdlog::default_logger()->flush();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void arm_signals(std::function<void(int)> on_signal) {
  signal_set()->async_wait([on_signal](const boost::system::error_code& ec, int n) {
    if (ec) return;
    spdlog::critical("Received signal {} ({}) — exiting", n, signal_name(n));
    if (on_signal) {
      on_signal(n);
    } else {
      asio::co_spawn(
          net::io(),
          [n]() -> net::awaitable<void> {
            co_await shutdown();
            spdlog::default_logger()->flush();
            std::_Exit(128 + n);
          },
          asio::detached);
    }
    arm_signals(on_signal);
  });
}

}  // namespace

void install_crash_handlers(std::function<void(int)> on_signal) {
  auto& set = signal_set();
  if (set) {
    boost::system::error_code ec;
    set->cancel(ec);
  }
  set = std::make_unique<asio::signal_set>(net::io(), SIGTERM, SIGINT);
  arm_signals(std::move(on_signal));
  const auto prev = std::set_terminate(on_terminate);
  if (prev != on_terminate) previous_terminate = prev;
}

std::vector<fs::path> path_candidates(const std::string& home, const std::string& nvm_dir) {
  std::vector<fs::path> out;
  if (!nvm_dir.empty()) {
    std::ifstream in(fs::path(nvm_dir) / "alias" / "default");
    std::string version;
    if (in && std::getline(in, version)) {
      const auto first = version.find_first_not_of(" \t\r\n");
      const auto last = version.find_last_not_of(" \t\r\n");
      version = first == std::string::npos ? "" : version.substr(first, last - first + 1);
      // nvm writes the alias either as "20.11.1" or as "v20.11.1".
      if (!version.empty() && version.front() == 'v') version.erase(0, 1);
      if (!version.empty()) {
        const fs::path bin = fs::path(nvm_dir) / "versions" / "node" / ("v" + version) / "bin";
        std::error_code ec;
        if (fs::is_directory(bin, ec)) out.push_back(bin);
      }
    }
  }
#ifdef __APPLE__
  for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    out.emplace_back(d);
  }
#else
  for (const char* d : {"/usr/local/bin", "/usr/local/sbin", "/snap/bin"}) out.emplace_back(d);
#endif
  if (!home.empty()) out.push_back(fs::path(home) / ".local" / "bin");
  return out;
}

std::string enriched_path(const std::string& path, const std::vector<fs::path>& candidates) {
  std::vector<std::string> entries;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string prefix;
  std::vector<std::string> added;
  for (const auto& c : candidates) {
    const std::string s = c.string();
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    if (std::find(entries.begin(), entries.end(), s) != entries.end()) continue;
    if (std::find(added.begin(), added.end(), s) != added.end()) continue;
    added.push_back(s);
    prefix += s + ":";
  }
  if (prefix.empty()) return path;
  if (path.empty()) prefix.pop_back();
  return prefix + path;
}

void enrich_path() {
#ifndef _WIN32
  const char* home = std::getenv("HOME");
  const char* nvm = std::getenv("NVM_DIR");
  const std::string home_dir = home ? home : "";
  std::string nvm_dir = nvm && *nvm ? nvm : (home_dir.empty() ? "" : home_dir + "/.nvm");
  const char* path = std::getenv("PATH");
  const std::string current = path ? path : "";
  const std::string next = enriched_path(current, path_candidates(home_dir, nvm_dir));
  if (next != current) ::setenv("PATH", next.c_str(), 1);
#endif
}

// ---- Critical path ----

void startup_critical() {
  auto& s = config::settings();
  spdlog::info("Starting Zarel v{}", kVersion);
  spdlog::info(
      "Config: HALVO_PHONE_DEV_MODE={}, HALVO_BACKEND_URL={}, HALVO_PHONE_PROXY_URL={}, "
      "HALVO_SUPABASE_URL={}, OPENAI_API_KEY={}, env_file={}",
      s.HALVO_PHONE_DEV_MODE ? "true" : "false", s.HALVO_BACKEND_URL,
      set_or_empty(s.HALVO_PHONE_PROXY_URL), set_or_empty(s.HALVO_SUPABASE_URL),
      set_or_empty(s.OPENAI_API_KEY), env_files_read(s));
  if (!s.HALVO_PHONE_DEV_MODE && !s.OPENAI_API_KEY.empty()) {
    spdlog::warn(
        "OPENAI_API_KEY present in prod env — IGNORED for privacy. Vision and embedding calls "
        "route through the Orbek openai-proxy.");
  }
  enrich_path();

  std::vector<std::string> steps;
  try {
    steps.emplace_back("ensure_data_directories");
    s.ensure_data_directories();
    steps.emplace_back("remove startup_error.txt");
    std::error_code ignored;
    fs::remove(s.DATA_DIR / kStartupErrorFileName, ignored);
    if (const int stale = config::remove_stale_env_copies(s.env_file_path()); stale > 0)
      spdlog::info("Removed {} stale temporary copies of the env file", stale);
    steps.emplace_back("quick_check");
    // A damaged database is reported, not written to: no migration or table creation runs on
    // it, and the health answer says what the check found.
    const auto damage = database::quick_check(s.DATA_DIR / database::kDatabaseFileName);
    database::set_startup_check_failure(damage.value_or(""));
    if (damage) {
      spdlog::error("Database quick check failed: {}; the file is left as it is", *damage);
    } else {
      steps.emplace_back("run_migration");
      database::run_migration();
      steps.emplace_back("init_db");
      database::init_db();
      steps.emplace_back("load_app_settings_from_db");
      database::load_app_settings_from_db();
    }
    steps.emplace_back("create DOCUMENTS_DIR and PROJECTS_DIR");
    fs::create_directories(s.DOCUMENTS_DIR);
    fs::create_directories(s.PROJECTS_DIR);
  } catch (const std::exception& e) {
    std::error_code ignored;
    fs::create_directories(s.DATA_DIR, ignored);
    {
      std::ofstream out(s.DATA_DIR / kStartupErrorFileName, std::ios::binary | std::ios::trunc);
      out << startup_error_text(e, steps);
    }
    spdlog::critical("Startup failed during DB/migration init: {}: {}", exception_type_name(e),
                     e.what());
    throw;
  }

  auto& link = cloud_link();
  if (link.is_configured()) {
    try {
      link.load_tokens_from_db();
    } catch (const std::exception& e) {
      spdlog::warn("Could not load Halvo auth tokens: {}", e.what());
    }
  }
  spdlog::info("Core init done — serving requests, deferring remaining init");
}

// ---- Deferred start-up ----

std::string bluebubbles_webhook_address() {
  const auto& s = config::settings();
  std::string base =
      s.BACKEND_PUBLIC_URL.empty() ? "http://localhost:" + std::to_string(s.BACKEND_PORT)
                                   : s.BACKEND_PUBLIC_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/bluebubbles/inbound";
}

int cleanup_tool_outputs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const auto mtime = std::chrono::file_clock::to_sys(entry.last_write_time());
    if (now - mtime > kToolOutputMaxAge) {
      fs::remove(entry.path());
      spdlog::debug("Cleaned up old tool output: {}", entry.path().filename().string());
      ++removed;
    }
  }
  return removed;
}

void start_tunnel_if_ready() {
  auto& link = cloud_link();
  if (!link.tunnel_is_configured()) {
    spdlog::info("Orbek tunnel disabled — ORBEK_TUNNEL_URL not set");
  } else if (!link.is_authenticated()) {
    spdlog::warn("Orbek tunnel skipped — Halvo not authenticated (will start after login)");
  } else if (!link.has_supabase_token()) {
    spdlog::warn("Orbek tunnel skipped — no Supabase token (will start after re-auth)");
  } else {
    link.start_tunnel();
  }
}

namespace {

net::awaitable<void> wake_word_summary() {
  const auto& s = config::settings();
  const fs::path model_dir = senses::wake_word_model_dir();
  std::error_code ec;
  const bool present = fs::is_directory(model_dir, ec);
  if (!present) {
    asio::post(wake_word_pool(), [model_dir] { senses::ensure_model(model_dir); });
  }
  const std::string rule(60, '-');
  spdlog::info("{}", rule);
  spdlog::info("Audio pipeline: mode={}", s.AUDIO_MODE);
  if (s.WAKE_WORD_ENABLED) {
    spdlog::info("Wake word: ENABLED (keyword: {})", s.WAKE_WORD_MODEL);
    if (present) {
      spdlog::info("Offline model: present ({})", model_dir.string());
    } else {
      spdlog::info("Offline model: downloading in background ({})", model_dir.string());
    }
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
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    co_await channels::telegram::delete_webhook();
  } catch (const std::exception& e) {
    if (is_cancelled(cs)) throw;
    spdlog::warn("delete_webhook failed (continuing): {}", e.what());
  }
  try {
    channels::telegram::start_polling(channels::telegram::handle_polling_message);
    spdlog::info("Telegram: polling mode started");
  } catch (const std::exception& e) {
    spdlog::warn("Could not start Telegram polling: {}", e.what());
  }
}

net::awaitable<void> discord_gateway() {
  if (config::settings().DISCORD_BOT_TOKEN.empty()) co_return;
  try {
    channels::discord::start_gateway(channels::discord::handle_gateway_message);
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
    const auto result = co_await channels::bluebubbles::register_webhook(address);
    if (const auto* err = result.if_contains("error")) {
      const std::string text = err->is_string() ? std::string(err->as_string())
                                                : boost::json::serialize(*err);
      spdlog::warn("BlueBubbles webhook registration failed: {}", text);
    } else {
      spdlog::info("BlueBubbles webhook registered: {}", address);
    }
  } catch (const std::exception& e) {
    if (is_cancelled(cs)) throw;
    spdlog::warn("Could not register BlueBubbles webhook: {}", e.what());
  }
}

net::awaitable<void> supabase_jwt_refresh() {
  auto& link = cloud_link();
  if (!link.is_authenticated()) co_return;
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    if (co_await link.refresh_supabase_token()) {
      spdlog::info("Supabase JWT force-refreshed on startup");
    } else {
      spdlog::warn("Could not refresh Supabase JWT on startup — refresh token may be expired");
    }
  } catch (const std::exception& e) {
    if (is_cancelled(cs)) throw;
    spdlog::warn("Supabase JWT refresh failed: {}", e.what());
  }
}

net::awaitable<void> worker_settings() {
  auto& link = cloud_link();
  if (!link.is_authenticated()) co_return;
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    const std::string org = co_await link.ensure_worker_settings();
    spdlog::info("Halvo org_id resolved: {}", org);
  } catch (const std::exception& e) {
    if (is_cancelled(cs)) throw;
    spdlog::warn("Worker settings init failed: {}", e.what());
  }
  spdlog::info("Orbek proxy available: {}", link.is_orbek_proxy_available() ? "true" : "false");
}

net::awaitable<void> session_cleanup_cycle() {
  cleanup_stale_sessions();
  co_return;
}

// A step made of a plain function.
std::function<net::awaitable<void>()> sync_step(std::function<void()> f) {
  return [f = std::move(f)]() -> net::awaitable<void> {
    f();
    co_return;
  };
}

}  // namespace

std::vector<DeferredStep> deferred_steps() {
  auto configured = [] { return cloud_link().is_configured(); };
  return {
      {"snapshots", "Snapshot manager initialization skipped",
       []() -> net::awaitable<void> {
         auto& m = snapshots::get_snapshot_manager();
         if (m.is_available()) co_await m.init_repo();
       }},
      {"mcp", "MCP initialization skipped",
       []() -> net::awaitable<void> { co_await coding::get_mcp_manager().init(); }},
      {"supabase_jwt_refresh", "", supabase_jwt_refresh},
      {"worker_settings", "", worker_settings},
      {"hooks", "",
       []() -> net::awaitable<void> {
         register_builtin_hooks();
         co_await get_hook_registry().emit(HookPayload(HookEvent::STARTUP));
       }},
      {"messaging_channels", "", sync_step(channels::register_all_channels)},
      {"scheduler_start", "", sync_step([] { scheduler().start(); })},
      {"document_indexer", "Document indexer start failed", sync_step(search::start_indexer)},
      {"audio_cleanup_loop", "Could not start audio cleanup", sync_step([] {
         start_loop("audio_cleanup", senses::get_audio_manager().start_cleanup_loop());
       })},
      {"sensory_injection", "Could not auto-activate senses",
       sync_step(senses::auto_activate_always_on_senses)},
      {"wake_word_summary", "", wake_word_summary},
      {"telegram_polling", "", telegram_polling},
      {"discord_gateway", "", discord_gateway},
      {"bluebubbles_webhook", "", bluebubbles_webhook},
      {"orbek_tunnel", "", sync_step(start_tunnel_if_ready)},
      {"tunnel_watchdog", "", sync_step([configured] {
         if (!configured()) return;
         start_loop("tunnel_watchdog", run_loop(&LifespanTimings::tunnel_watchdog_interval,
                                                tunnel_watchdog_cycle, "Tunnel watchdog error"));
       })},
      {"token_refresh_loop", "", sync_step([configured] {
         if (!configured()) return;
         auto refresher = std::make_shared<TokenRefresher>();
         start_loop("token_refresh",
                    run_loop(&LifespanTimings::token_refresh_interval,
                             [refresher] { return refresher->cycle(); },
                             "Token refresh loop error"));
       })},
      {"wake_detection_loop", "", sync_step([configured] {
         if (!configured()) return;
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

net::awaitable<void> run_deferred(std::vector<DeferredStep> steps) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  for (auto& step : steps) {
    spdlog::debug("deferred[step]: enter {}", step.name);
    if (step.guard.empty()) {
      co_await step.run();
    } else {
      try {
        co_await step.run();
      } catch (const std::exception& e) {
        if (is_cancelled(cs)) throw;
        spdlog::warn("{}: {}", step.guard, e.what());
      }
    }
    spdlog::debug("deferred[step]: exit {}", step.name);
  }
  spdlog::info("Deferred initialization complete");
}

void start_deferred() { start_deferred(deferred_steps()); }

void start_deferred(std::vector<DeferredStep> steps) {
  if (deferred_task().running()) return;
  deferred_task().start("deferred_init", run_deferred(std::move(steps)));
}

bool deferred_running() { return deferred_task().running(); }

// ---- Loops ----

WakeDetector::WakeDetector() : last_(net::system_now()) {}

net::awaitable<void> WakeDetector::cycle() {
  const auto now = net::system_now();
  const auto gap = now - last_;
  last_ = now;
  auto& link = cloud_link();
  if (gap < kWakeGapThreshold || !link.is_authenticated()) co_return;

  const auto cs = co_await asio::this_coro::cancellation_state;
  const auto& timings = lifespan_timings();
  spdlog::info("Wake detected ({:.0f}s gap), starting recovery",
               std::chrono::duration<double>(gap).count());
  auto delay = timings.wake_retry_delay;
  bool recovered = false;
  for (int attempt = 1; attempt <= kWakeRecoveryAttempts && !recovered; ++attempt, delay *= 2) {
    co_await net::sleep_for(delay);
    if (!co_await link.probe(config::settings().HALVO_OAUTH_URL, timings.wake_probe_timeout)) {
      spdlog::info("Network not ready (attempt {}/{}), retrying in {}s", attempt,
                   kWakeRecoveryAttempts, seconds_text(delay * 2));
      continue;
    }
    try {
      const auto results = co_await link.refresh_all_tokens(true);
      if (results.all()) {
        spdlog::info("Wake recovery succeeded on attempt {}", attempt);
        recovered = true;
      } else {
        spdlog::warn("Wake refresh partial on attempt {}: {}", attempt, to_string(results));
      }
    } catch (const std::exception& e) {
      if (is_cancelled(cs)) throw;
      spdlog::warn("Wake refresh attempt {} failed: {}", attempt, e.what());
    }
  }
  if (!recovered) spdlog::error("Wake recovery failed after all retries");
  if (link.tunnel_is_configured()) {
    if (link.has_supabase_token()) {
      link.restart_tunnel();
      spdlog::info("Tunnel restarted after wake");
    } else {
      spdlog::warn(
          "Tunnel NOT restarted — no Supabase token available. Re-login required to restore "
          "tunnel.");
    }
  }
}

TokenRefresher::TokenRefresher() : last_(net::system_now()) {}

net::awaitable<void> TokenRefresher::cycle() {
  const auto now = net::system_now();
  const auto elapsed = now - last_;
  last_ = now;
  auto& link = cloud_link();
  if (!link.is_authenticated()) co_return;
  const auto cs = co_await asio::this_coro::cancellation_state;
  try {
    const bool force = elapsed > kClockJumpThreshold;
    if (force) {
      spdlog::info("Clock jump detected ({:.0f}s elapsed), forcing token refresh",
                   std::chrono::duration<double>(elapsed).count());
    }
    const auto results = co_await link.refresh_all_tokens(force);
    if (!results.all()) spdlog::warn("Token refresh partial: {}", to_string(results));
  } catch (const std::exception& e) {
    if (is_cancelled(cs)) throw;
    spdlog::warn("Token refresh loop error: {}", e.what());
  }
}

net::awaitable<void> tunnel_watchdog_cycle() {
  auto& link = cloud_link();
  if (!link.tunnel_is_configured() || !link.is_authenticated()) co_return;
  const auto st = link.tunnel_state();
  if (!st.task_alive) {
    spdlog::warn("Tunnel watchdog: task is dead (exc={}), restarting",
                 st.task_failure.empty() ? "None" : st.task_failure);
    start_tunnel_if_ready();
    co_return;
  }
  if (st.connected) co_return;
  const double since = st.last_connected ? seconds_between(*st.last_connected, net::system_now()) : 0;
  spdlog::info("Tunnel watchdog: not connected, disconnected_for={:.0f}s task_alive=True", since);
  if (st.last_connected &&
      since > std::chrono::duration<double>(kTunnelForceRestartAfter).count()) {
    spdlog::warn("Tunnel watchdog: not connected for >5min, force-restarting");
    const auto cs = co_await asio::this_coro::cancellation_state;
    try {
      co_await link.refresh_all_tokens(true);
    } catch (const std::exception&) {
      if (is_cancelled(cs)) throw;
    }
    link.restart_tunnel();
  }
}

std::vector<std::string> running_loops() {
  std::vector<std::string> out;
  for (const auto& [name, task] : loops()) {
    if (task.running()) out.push_back(name);
  }
  return out;
}

void stop_loops() {
  for (auto& [name, task] : loops()) task.cancel();
}

// ---- Shutdown ----

namespace {

bool shutting_down = false;

struct Outcome {
  bool finished = false;
  std::exception_ptr error;
};

// Runs `op` as its own task for at most `limit`; an unfinished one is cancelled and left to end.
net::awaitable<Outcome> run_bounded(std::string name, net::awaitable<void> op, milliseconds limit) {
  BackgroundTask task;
  task.start(std::move(name), std::move(op), false);
  if (!co_await task.wait(limit)) {
    task.cancel();
    co_return Outcome{false, nullptr};
  }
  co_return Outcome{true, task.error()};
}

std::string error_text(const Outcome& o, milliseconds limit) {
  if (!o.finished) return "timed out after " + std::to_string(limit.count()) + " ms";
  try {
    std::rethrow_exception(o.error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A bounded step whose failure or time-out is logged as "<what>: <error>".
net::awaitable<void> bounded_step(const char* name, const char* what, net::awaitable<void> op,
                                  milliseconds limit) {
  const auto o = co_await run_bounded(name, std::move(op), limit);
  if (!o.finished || o.error) spdlog::warn("{}: {}", what, error_text(o, limit));
}

}  // namespace

net::awaitable<void> shutdown() {
  if (shutting_down) co_return;
  shutting_down = true;
  const auto budget = lifespan_timings().shutdown_budget;
  const auto start = std::chrono::steady_clock::now();
  // Each step gets its share (per mille) of the budget, never more than what is left.
  auto share = [&](int per_mille) {
    const auto left =
        budget - std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    return std::clamp(budget * per_mille / 1000, milliseconds(0), std::max(left, milliseconds(0)));
  };

  if (deferred_task().running()) {
    deferred_task().cancel();
    if (!co_await deferred_task().wait(share(100))) {
      spdlog::warn("Deferred initialization did not stop in time");
    }
  }
  {
    const auto limit = share(100);
    const auto o = co_await run_bounded(
        "shutdown hooks", get_hook_registry().emit(HookPayload(HookEvent::SHUTDOWN)), limit);
    if (!o.finished) spdlog::warn("Shutdown hooks: {}", error_text(o, limit));
    co_await get_hook_registry().shutdown_background(share(50));
  }
  auto& link = cloud_link();
  if (link.tunnel_state().task_alive) link.cancel_tunnel();

  auto limit = share(100);
  co_await bounded_step("terminal shutdown", "Terminal shutdown error",
                        coding::get_terminal_manager().shutdown(), limit);
  limit = share(100);
  co_await bounded_step("mcp shutdown", "MCP shutdown error", coding::get_mcp_manager().shutdown(),
                        limit);
  limit = share(100);
  co_await bounded_step("lsp shutdown", "LSP shutdown error", coding::get_lsp_manager().shutdown(),
                        limit);
  limit = share(150);
  co_await bounded_step("opencode stop", "opencode shutdown error",
                        coding::get_opencode_manager().stop(limit * 4 / 5), limit);
  co_await run_bounded("devtools shutdown", automation::get_devtools_client().shutdown(), share(100));

  scheduler().stop();
  database::engine().dispose();

  limit = share(200);
  co_await bounded_step(
      "script cleanup", "Script registry cleanup error",
      [](milliseconds grace) -> net::awaitable<void> { co_await tools::kill_all(grace); }(limit * 45 / 100),
      limit);
  spdlog::info("Zarel shutdown complete");
}

void reset_lifespan_for_tests() {
  deferred_task().cancel();
  stop_loops();
  shutting_down = false;
}

}  // namespace vexo
