#include "desktop_app.h"

#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <system_error>

#include "call_end.h"
#include "commands.h"
#include "desktop_integrations.h"
#include "engine_capture_service.h"
#include "framework/asset_scheme.h"
#include "framework/single_instance.h"
#include "framework/start_log.h"
#include "halvo_origins.h"
#include "page_probes.h"
#include "recap/capture.h"
#include "recap/wav.h"
#include "shell_state.h"
#include "supervisor/env_sync.h"
#include "supervisor/logs.h"
#include "supervisor/supervision.h"
#include "text_util.h"
#include "windows.h"

extern "C" GResource* halvo_phone_get_resource(void);

namespace halvo::shell {

namespace fs = std::filesystem;

namespace {

#ifdef NDEBUG
constexpr bool kDebugAssertions = false;
#else
constexpr bool kDebugAssertions = true;
#endif

[[noreturn]] void fatal(const std::string& message) {
  print_err("[HalvoPhone] " + message);
  std::fflush(nullptr);
  ::_exit(101);
}

struct ContextJob {
  std::optional<fw::Context> context;
};

}  // namespace

std::optional<fw::Context> inner() {
  auto c = fw::load_context(halvo_phone_get_resource());
  if (!c) {
    print_err("[HalvoPhone] generated context: " + c.error());
    return std::nullopt;
  }
  return *c;
}

namespace {

// The development server's origins: no page of the shipped program may load from it.
constexpr std::array<std::string_view, 2> kDevServerSources = {"http://localhost:5173",
                                                               "ws://localhost:5173"};

}  // namespace

std::string without_dev_server(std::string_view policy) {
  const auto& drop = kDevServerSources;
  std::string out;
  size_t pos = 0;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    std::string_view directive = policy.substr(pos, end == std::string_view::npos ? policy.npos : end - pos);
    pos = end == std::string_view::npos ? policy.size() + 1 : end + 1;
    std::string kept;
    size_t at = 0;
    while (at < directive.size()) {
      size_t sp = directive.find(' ', at);
      std::string_view token = directive.substr(at, sp == std::string_view::npos ? directive.npos : sp - at);
      at = sp == std::string_view::npos ? directive.size() : sp + 1;
      if (token.empty() || std::find(drop.begin(), drop.end(), token) != drop.end()) continue;
      kept += (kept.empty() ? "" : " ") + std::string(token);
    }
    if (kept.empty()) continue;
    out += (out.empty() ? "" : "; ") + kept;
  }
  return out;
}

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::optional<std::array<std::string, 2>> page_origins_of(std::string_view url) {
  std::string lower;
  for (char c : url) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view u = lower;
  std::string_view socket_scheme;
  std::string_view scheme;
  if (u.starts_with("https://")) {
    scheme = "https://";
    socket_scheme = "wss://";
  } else if (u.starts_with("http://")) {
    scheme = "http://";
    socket_scheme = "ws://";
  } else {
    return std::nullopt;
  }
  std::string_view rest = u.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : host.substr(1, close - 1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return std::nullopt;
    }
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    for (char c : host) {
      if (!host_char(c)) return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  std::string origin = std::string(host) + std::string(port);
  return std::array<std::string, 2>{std::string(scheme) + origin, std::string(socket_scheme) + origin};
}

std::string cloud_page_origins(const std::optional<fs::path>& R, const std::optional<fs::path>& A,
                               const fw::EnvLookup& env) {
  std::optional<EnvMap> file;
  std::error_code ec;
  if (R && A && (fs::is_regular_file(*R / "backend-bundle" / "main" / "main", ec) ||
                 fs::is_regular_file(*R / "backend-bundle" / "main", ec))) {
    file = synced_user_env(*R, *A);
  } else if (auto path = env("HALVO_PHONE_ENV_FILE"); path && !path->empty()) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (in) file = parse_env_file(text.str());
  }
  std::vector<std::string> origins;
  // The database and gateway addresses are also reached by socket; the release host is not.
  constexpr std::array<std::pair<std::string_view, bool>, 3> kCloudKeys = {
      {{"HALVO_SUPABASE_URL", true}, {"HALVO_BACKEND_URL", true}, {"HALVO_RELEASES_URL", false}}};
  for (const auto& [key, with_socket] : kCloudKeys) {
    std::optional<std::string> value = env(key);
    if (!value && file) {
      if (auto it = file->find(std::string(key)); it != file->end()) value = it->second;
    }
    if (!value || value->empty()) continue;  // the built-in address, already in the policy
    auto pair = page_origins_of(*value);
    if (!pair) {
      print_err("[HalvoPhone] ignoring the cloud address " + std::string(key) + "=" +
                quote_for_log(*value));
      continue;
    }
    for (size_t i = 0; i < (with_socket ? pair->size() : 1); ++i) {
      const std::string& origin = (*pair)[i];
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(origin);
    }
  }
  std::string out;
  for (const std::string& origin : origins) out += (out.empty() ? "" : " ") + origin;
  return out;
}

std::string page_policy(const std::string& built, uint16_t port, const fw::EnvLookup& env,
                        std::string_view cloud_origins) {
  std::string extra(cloud_origins);
  bool extra_origins = page_probes_built();
#ifdef HALVO_DEVELOPMENT_BUILD
  // Development and test builds: a development server for the pages, and loop-back origins the
  // pages may also reach (a test's fake services). A production build takes neither; the
  // benchmarks' copy of it takes the origins.
  extra_origins = true;
  if (auto dev = env(kDevServerEnv); dev && !dev->empty()) {
    if (fw::set_development_origin(*dev)) {
      print_err("[HalvoPhone] Loading the interface from the development server " + *dev);
    } else {
      print_err("[HalvoPhone] ignoring " + std::string(kDevServerEnv) + "=" + quote_for_log(*dev));
    }
  }
#endif
  if (auto v = extra_origins ? env(kExtraConnectEnv) : std::nullopt; v && !v->empty()) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view origin = rest.substr(0, sp);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (origin.empty()) continue;
      if (is_loopback_origin(origin)) {
        extra += (extra.empty() ? "" : " ") + std::string(origin);
      } else {
        print_err("[HalvoPhone] ignoring the page origin " + quote_for_log(origin));
      }
    }
  }
#ifdef HALVO_DEVELOPMENT_BUILD
  return fw::page_policy_for(built, port, extra);
#else
  return fw::page_policy_for(without_dev_server(built), port, extra);
#endif
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "ws://"}) {
    for (std::string_view host : {"127.0.0.1:", "localhost:"}) {
      std::string prefix = std::string(scheme) + std::string(host);
      if (origin.substr(0, prefix.size()) != prefix) continue;
      std::string_view port = origin.substr(prefix.size());
      if (port.empty() || port.size() > 5) return false;
      for (char c : port) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    }
  }
  return false;
}

uint16_t configured_port(const fw::EnvLookup& env) {
  if (auto v = env(kPortOverrideEnv); v && !v->empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
    if (ec == std::errc() && end == v->data() + v->size() && port >= 1 && port <= 65535) {
      return static_cast<uint16_t>(port);
    }
    print_err("[HalvoPhone] ignoring " + std::string(kPortOverrideEnv) + "=" + quote_for_log(*v));
  }
  return halvo::kDefaultBackendPort;
}

std::optional<fs::path> resolve_resource_dir(const fw::Result<fs::path>& framework_dir,
                                             const fw::EnvLookup& env) {
  if (auto v = env(kResourceDirEnv); v && !v->empty()) {
    std::error_code ec;
    if (fs::exists(*v, ec)) return fs::path(*v);
  }
  if (!framework_dir) return std::nullopt;
  return *framework_dir / "bundled-resources";
}

std::string launch_header(const std::optional<fs::path>& R, const std::optional<fs::path>& A,
                          uint16_t port) {
  return "\n=== Halvo Zadaz launch ===\nresource_dir=" + dir_display(R) +
         "\napp_data_dir=" + dir_display(A) + "\nport=" + std::to_string(port) + "\n\n";
}

namespace {

fw::Status create_window(fw::GtkApp& app, const fw::WindowSpec& spec) {
  auto window = app.create_window(spec);
  if (!window) return fw::make_error(window.error());
  if (WebKitWebView* view = (*window)->webview()) {
    if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
      webkit_settings_set_allow_top_navigation_to_data_urls(settings, TRUE);
      // The page probes report through the console, written out.
      if (!page_probe_scripts().empty())
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
      if (mock_capture_devices()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
  }
  if (spec.label == kMainWindow) {
    // The window stays, hidden, until the exit is done: its page may still have a call to end.
    app.on_close_requested(kMainWindow, [&app] {
      if (fw::Window* w = app.get_window(kMainWindow)) (void)w->hide();
      app.exit(0);
      return true;
    });
  } else {
    (void)(*window)->set_visible_on_all_workspaces(true);
  }
  return fw::ok_status();
}

// What the start screen does not wait for: the other windows, the shortcuts, the tray and the
// backend. A failure here ends the program as a failed set-up does.
void finish_setup(fw::GtkApp& app, uint16_t port, const std::optional<fs::path>& R,
                  const std::optional<fs::path>& A) {
  fw::log_start_moment("setup resumed");
  for (const fw::WindowSpec& spec : window_specs()) {
    if (spec.label == kMainWindow) continue;
    if (fw::Status s = create_window(app, spec); !s) fatal("setup failed: " + s.error());
  }
  register_global_shortcuts_hook(app);
  if (auto tray = init_tray_hook(app); !tray) {
    print_err("[HalvoPhone] Failed to init tray: " + tray.error());
  }

  reclaim_port(port);
  BACKEND_RESOURCE_DIR.store(R);
  BACKEND_APP_DATA_DIR.store(A);
  try {
    start_backend_thread(port, R, A);
    start_watchdog(port, app);
  } catch (const std::system_error& e) {
    fatal(std::string("setup failed: cannot start the backend threads: ") + e.what());
  }
  fw::log_start_moment("setup done");
}

// How long the rest of the set-up waits for the start screen's paint after the main window's
// page loaded, and at most.
constexpr guint kSetupAfterLoadSeconds = 3;
constexpr guint kSetupResumeSeconds = 20;

}  // namespace

fw::Status setup(fw::GtkApp& app, uint16_t port) {
  // The directories are resolved before the port is freed so that the packaged backend's
  // executables are known to the reclaim.
  std::optional<fs::path> R = resolve_resource_dir(app.resource_dir());
  std::optional<fs::path> A;
  if (auto a = app.app_data_dir()) A = *a;
  BACKEND_RESOURCE_DIR.store(R);

  print_err("[HalvoPhone] Resource dir: " + dir_display(R));
  print_err("[HalvoPhone] App data dir: " + dir_display(A));
  print_err(std::string("[HalvoPhone] Debug assertions: ") + (kDebugAssertions ? "true" : "false"));

  if (A) {
    std::error_code ec;
    fs::create_directories(*A, ec);
    std::string header = launch_header(R, A, port);
    header.pop_back();  // append_line adds the last line feed
    append_line(*A / kStartupLog, header);
  }

  // The main window first, its page requested at once: the start screen waits for nothing else.
  for (const fw::WindowSpec& spec : window_specs()) {
    if (spec.label != kMainWindow) continue;
    if (fw::Status s = create_window(app, spec); !s) return s;
  }
  // Before the page can subscribe: a first launch's callback address waits for that.
  register_deep_link_listener_hook(app);

  // A logout, a shutdown or ^C ends the program as its quit does: the recording is finished.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          auto* entry = static_cast<std::pair<fw::GtkApp*, int>*>(data);
          print_err(std::string("[HalvoPhone] SIG") + sigabbrev_np(entry->second) +
                    " received: quitting");
          entry->first->exit(0);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<fw::GtkApp*, int>(&app, sig));  // for the process's life
  }
  // Recordings of a run that ended without finishing them get their headers brought up to date
  // before anything can start a new one.
  if (auto dir = recap::recordings_dir()) recap::repair_recordings(dir.value());

  // The rest once the main window's start screen is painted (the page reports it), a few
  // seconds after its page loaded without that (a page that failed to load), or after a while
  // when neither came (its web process never started).
  struct Resume {
    fw::GtkApp* app;
    uint16_t port;
    std::optional<fs::path> R, A;
    bool done = false;
  };
  auto resume = std::make_shared<Resume>(Resume{&app, port, R, A});
  auto run_once = [resume] {
    if (resume->done) return;
    resume->done = true;
    finish_setup(*resume->app, resume->port, resume->R, resume->A);
  };
  auto after = [](guint seconds, std::function<void()> fn) {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  set_interface_mark_listener([run_once](std::string_view name, std::string_view window) {
    if (name == "first-paint" && window == kMainWindow) fw::run_on_main(run_once);
  });
  app.on_page_loaded(kMainWindow, [after, run_once] { after(kSetupAfterLoadSeconds, run_once); });
  after(kSetupResumeSeconds, run_once);
  return fw::ok_status();
}

void run(int argc, char** argv) {
  fw::log_start_moment("main");
  const uint16_t port = configured_port();
  BACKEND_PORT.store(port);
  set_capture_service(make_engine_capture_service());

  fw::Builder builder;
  builder.plugin("shell")
      .plugin("dialog")
      .plugin("process")
      .plugin("deep-link")
      .plugin("single-instance",
              [](fw::GtkApp& app) {
                // A later launch hands its arguments over and ends here, before setup.
                fw::claim_single_instance(app, [&app](const auto& args, const auto& cwd) {
                  single_instance_hook(app, args, cwd);
                });
              })
      .plugin("global-shortcut");
  builder.invoke_handler(dispatch_command);
  builder.setup([port](fw::GtkApp& app) { return setup(app, port); });

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->context = inner();
        } catch (const std::exception& e) {
          print_err(std::string("[HalvoPhone] generated context: ") + e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("cannot create the thread that builds the generated context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("creating the generated context failed");
  fw::log_start_moment("context ready");

  {
    std::optional<fs::path> R = resolve_resource_dir(fw::executable_dir());
    std::optional<fs::path> A;
    if (auto a = fw::app_data_dir_for(job.context->config.identifier)) A = *a;
    job.context->page_policy =
        page_policy(job.context->page_policy, port, fw::process_env, cloud_page_origins(R, A));
  }
  auto app = builder.build(argc, argv, std::move(*job.context));
  if (!app) fatal("cannot build the application: " + app.error());
  (*app)->run([](fw::AppHandle& handle, fw::RunEvent event) {
    if (event != fw::RunEvent::kExit) return;
    SHUTTING_DOWN.store(true);
    // A call still running is ended by its page as its Stop does (its row completed, its
    // analysis asked for); then the recording is finished, whatever the page did, so that its
    // WAV file is complete.
    if (capture_service()->status().recording) {
      print_err(end_running_call(handle) ? "[HalvoPhone] the page ended the running call"
                                      : "[HalvoPhone] the page did not end the running call in time");
    }
    (void)capture_service()->stop();
    kill_backend_for("app-exit");
  });
}

}  // namespace halvo::shell
