// The floor of interface_bench: a bare window, GTK 3 and WebKitGTK with one web view at the main
// window's size and compositing off as the program runs it, showing a static page from a custom
// scheme. Prints the time from exec to the page's first contentful paint, read as the program
// reads its own (a buffered PerformanceObserver of type "paint", dated back from the process's
// start in /proc/self/stat), then exits.
//
//   window_floor [--splash LOGO] [--pss]
//     --splash: the page shows the program's start splash (the logo file LOGO, centred on the dark
//               background, with its fade-in) instead of a line of text
//     --pss:    after the paint, waits 3 s and prints the proportional set size of the window's
//               process and of the web engine's processes under it (/proc/<pid>/smaps_rollup)
// Prints "first contentful paint after N ms"; exits 1 when the page reports none within 60 s.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1400, kHeight = 900;  // the main window's size

const char* kPlainPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Halvo Zadaz</title>"
    "</head><body style=\"margin:0;background:hsl(0 0% 3.5%);color:hsl(0 0% 98%);"
    "font-family:sans-serif\"><p>Halvo Zadaz</p></body></html>";

const char* kSplashPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Halvo Zadaz</title>"
    "<style>@keyframes splash-in{from{opacity:0;transform:translateY(8px)}"
    "to{opacity:1;transform:translateY(0)}}</style></head>"
    "<body style=\"margin:0;min-height:100vh\"><div style=\"position:fixed;inset:0;display:flex;"
    "align-items:center;justify-content:center;background:hsl(0 0% 3.5%)\">"
    "<img src=\"logo.svg\" alt=\"Halvo Zadaz\" style=\"height:6rem;width:auto;"
    "animation:splash-in 0.5s ease-out 0.1s both\"></div></body></html>";

// Posts how long ago the first contentful paint was, or -1 when the engine has no paint timeline.
const char* kProbe =
    "(function(){var post=function(v){window.webkit.messageHandlers.floor.postMessage(v);};"
    "if(typeof PerformanceObserver==='undefined'||!PerformanceObserver.supportedEntryTypes||"
    "PerformanceObserver.supportedEntryTypes.indexOf('paint')<0){post(-1);return;}"
    "var o=new PerformanceObserver(function(list){var e=list.getEntries().filter(function(x){"
    "return x.name==='first-contentful-paint';})[0];if(!e)return;o.disconnect();"
    "post(Math.max(0,performance.now()-e.startTime));});o.observe({type:'paint',buffered:true});"
    "})();";

std::string g_logo;  // the splash's logo file, or ""
bool g_pss = false;

// The kB of the Pss: line of /proc/<pid>/smaps_rollup, 0 when it cannot be read.
long long pss_kb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atoll(line.c_str() + 4);
  }
  return 0;
}

// The processes whose parent is `pid`.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = stat.rfind(')');
    if (at == std::string::npos) continue;
    std::istringstream rest(stat.substr(at + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

void print_pss() {
  const long long own = pss_kb(::getpid());
  long long engine = 0;
  std::vector<int> todo = children_of(::getpid());
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    engine += pss_kb(p);
    for (int c : children_of(p)) todo.push_back(c);
  }
  std::printf("pss %lld kB (window %lld, web engine %lld)\n", own + engine, own, engine);
  std::fflush(stdout);
}

// Milliseconds since this process started: its start in clock ticks since boot (field 22 of its
// stat line) against the boot clock now.
long long ms_since_process_start() {
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  at += 2;  // field 3
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return -1;
    ++at;
  }
  const unsigned long long ticks = std::strtoull(stat.c_str() + at, nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz));
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string body, type = "text/html";
  if (path == "/logo.svg" && !g_logo.empty()) {
    gchar* data = nullptr;
    gsize size = 0;
    if (g_file_get_contents(g_logo.c_str(), &data, &size, nullptr)) {
      body.assign(data, size);
      g_free(data);
    }
    type = "image/svg+xml";
  } else {
    body = g_logo.empty() ? kPlainPage : kSplashPage;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                          static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   type.c_str());
  g_object_unref(stream);
}

int g_status = 1;

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--splash") == 0 && i + 1 < argc) {
      g_logo = argv[++i];
    } else if (std::strcmp(argv[i], "--pss") == 0) {
      g_pss = true;
    } else {
      std::fprintf(stderr, "usage: window_floor [--splash LOGO] [--pss]\n");
      return 2;
    }
  }
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "window_floor: cannot open the display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::floor",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply*, gpointer) -> gboolean {
                     const double ago = jsc_value_to_double(value);
                     if (ago < 0) {
                       std::printf("no paint timeline in this engine\n");
                     } else {
                       std::printf("first contentful paint after %lld ms\n",
                                   ms_since_process_start() - static_cast<long long>(ago + 0.5));
                       g_status = 0;
                     }
                     std::fflush(stdout);
                     if (g_pss && g_status == 0) {
                       g_timeout_add_seconds(3, +[](gpointer) -> gboolean {
                         print_pss();
                         gtk_main_quit();
                         return G_SOURCE_REMOVE;
                       }, nullptr);
                     } else {
                       gtk_main_quit();
                     }
                     return TRUE;
                   }),
                   nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Halvo Zadaz");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean {
    std::printf("no first contentful paint within 60 s\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return g_status;
}
