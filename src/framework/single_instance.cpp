/*
 * Uses GApplication to make a later launch pass its command line to the first one. In the first
 * launch claim_single_instance returns, and on_command_line then receives the later ones; in a
 * later launch it does not return. listen_for_launch_urls looks only at this process's own
 * arguments, so addresses given to a later launch arrive through the SecondLaunchHandler instead.
 */
#include "framework/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <iostream>
#include <memory>

namespace halvo::fw {

namespace {

struct Instance {
  GApplication* app = nullptr;
  SecondLaunchHandler handler;
};

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* instance = static_cast<Instance*>(data);
  std::vector<std::string> args;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (instance->handler) {
    // An exception must not travel through GLib's C code, which calls this function, so a standard
    // one ends here as a log line.
    try {
      instance->handler(args, cwd ? cwd : "");
    } catch (const std::exception& e) {
      std::cerr << "[HalvoPhone] second launch: " << e.what() << "\n";
    }
  }
  // This becomes the later launch's exit status, also when the handler has thrown.
  return 0;
}

bool has_scheme(const std::string& arg, const std::string& scheme) {
  // For the scheme abc, abc:x and ABC:x match; abcd:x does not, as no colon follows the scheme's
  // length, and a bare abc is too short.
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  return g_ascii_strncasecmp(arg.c_str(), scheme.c_str(), scheme.size()) == 0;
}

}  // namespace

void claim_single_instance(GtkApp& app, SecondLaunchHandler handler) {
  const std::string& id = app.config().identifier;
  if (!g_application_id_is_valid(id.c_str())) {
    std::cerr << "[HalvoPhone] single instance: the identifier " << id
              << " is no valid application id\n";
    return;
  }
  // The instance lives as long as the process.
  auto* instance = new Instance{nullptr, std::move(handler)};
  instance->app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(instance->app, "command-line", G_CALLBACK(on_command_line), instance);
  GError* err = nullptr;
  if (!g_application_register(instance->app, nullptr, &err)) {
    std::cerr << "[HalvoPhone] single instance: " << (err ? err->message : "no session bus")
              << "; running without the hand-over\n";
    if (err) g_error_free(err);
    return;
  }
  // The first launch returns here and keeps its registration, through which later command lines
  // arrive.
  if (!g_application_get_is_remote(instance->app)) return;
  // A later launch: the running instance gets the arguments, this process ends.
  std::vector<std::string> args = app.args();
  // The pointers lead into args, so args must stay alive and unchanged until g_application_run
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(instance->app, static_cast<int>(args.size()), argv.data());
  // _exit runs no exit handlers and flushes no C streams, so they are flushed by hand first.
  std::fflush(nullptr);
  ::_exit(status);
}

void listen_for_launch_urls(GtkApp& app, std::string scheme, std::string label, std::string event,
                            std::function<void(const std::string& payload)> listener) {
  boost::json::array urls;
  const auto& args = app.args();
  // Starts at 1 because the first argument is the program path.
  for (size_t i = 1; i < args.size(); ++i) {
    if (has_scheme(args[i], scheme)) urls.emplace_back(args[i]);
  }
  if (urls.empty() || !listener) return;
  std::string payload = boost::json::serialize(urls);
  app.on_event_listened(label, event, [listener, payload] { listener(payload); });
}

}  // namespace halvo::fw
