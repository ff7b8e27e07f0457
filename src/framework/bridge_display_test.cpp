// The command bridge in a real web view (needs a display): answers, failures, events, and the
// refusal of calls that do not come from the main frame of our own pages. Prints
// "N passed, N failed" and exits non-zero on a failure.
#include <boost/json/serialize.hpp>
#include <iostream>
#include <set>

#include "framework/app.h"

// Runs the application with one window and lets its page try the bridge, while handle plays the
// program's commands. The page sends its results with the report command; handle compares them
// with the expected texts and starts check_data_page, which loads a second document and waits for
// its title. finish prints the totals and passes on the exit code. The callbacks share the
// counters, the set of commands seen and g_app, which must be set before the loop runs.
extern "C" GResource* bridge_check_get_resource(void);

namespace {

namespace json = boost::json;
using namespace halvo::fw;

int g_passed = 0;
int g_failed = 0;
std::set<std::string> g_commands_seen;
GtkApp* g_app = nullptr;

void check(const std::string& name, bool ok, const std::string& detail = "") {
  (ok ? g_passed : g_failed)++;
  std::cout << (ok ? "ok   - " : "FAIL - ") << name << (ok || detail.empty() ? "" : ": " + detail)
            << std::endl;
}

// Strings come back bare and other values as JSON text, so a boolean is compared as "true". A
// missing key gives a marker that matches none of the expected results, so its check fails.
std::string text_of(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v) return "<missing>";
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

void finish() {
  std::cout << g_passed << " passed, " << g_failed << " failed" << std::endl;
  g_app->exit(g_failed == 0 ? 0 : 1);
}

// Second phase: a data: document in the main frame must not reach the bridge.
void check_data_page() {
  WebKitWebView* view = g_app->webview("main");
  // WebKit refuses top-level navigation to data: URLs by default; without this setting the page
  // would not load and the bridge would go untested.
  webkit_settings_set_allow_top_navigation_to_data_urls(webkit_web_view_get_settings(view), TRUE);
  const char* page =
      "data:text/html,<script>var h=window.webkit.messageHandlers.halvoBridge;"
      "h.postMessage(JSON.stringify({nonce:'guess',command:'from_data_page',args:{}}))"
      ".then(function(r){document.title=JSON.parse(r).ok?'answered':'refused'},function(){document."
      "title='refused'});"
      "</script>";
  webkit_web_view_load_uri(view, page);
  g_timeout_add(
      100,
      [](gpointer) -> gboolean {
        // Static, since the callback has no captures to keep a count in. A tick each 100 ms and a
        // limit of 200 give the page about 20 s, after which a title other than "refused" fails
        // the check.
        static int ticks = 0;
        const char* title = webkit_web_view_get_title(g_app->webview("main"));
        std::string t = title ? title : "";
        if (t == "answered" || t == "refused" || ++ticks > 200) {
          check("a data: page in the main frame is refused", t == "refused", t);
          check("its call never reached the commands", !g_commands_seen.count("from_data_page"));
          finish();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

bool handle(AppHandle& app, const CommandCall& call, const Responder& r) {
  // Recorded before the command is looked at, so an unknown one such as from_data_page is noted as
  // well; check_data_page relies on that.
  g_commands_seen.insert(call.command);
  // A from argument marks a call as coming from a sub-frame, so its mere arrival is a failure.
  if (call.args.contains("from")) check("no sub-frame call reaches the commands", false);
  if (call.command == "echo") {
    r.resolve(call.args);
  } else if (call.command == "async_echo") {
    // Copied, as is the Responder, because the task may run after this handler has returned and
    // its references have ended.
    json::object args = call.args;
    app.spawn_task([args, r] { r.resolve(args); });
  } else if (call.command == "fail") {
    r.reject("boom");
  } else if (call.command == "emit_me") {
    const json::value* p = call.args.if_contains("payload");
    (void)app.emit("ping-event", p ? *p : json::value(nullptr));
    r.resolve(nullptr);
  } else if (call.command == "report") {
    // Answered first, since check_data_page at the end of this branch navigates away from the page
    // that is waiting.
    r.resolve(nullptr);
    const json::object& res = call.args.at("results").as_object();
    check("the window label reaches the page", text_of(res, "label") == "main",
          text_of(res, "label"));
    check("the contract cannot be replaced", text_of(res, "contract_kept") == "true");
    // Compared as text, so key order and spacing count: x before y, no blanks.
    check("arguments come back as JSON", text_of(res, "echo") == R"({"x":[1,"two"],"y":null})",
          text_of(res, "echo"));
    check("an asynchronous answer arrives", text_of(res, "async_echo") == R"({"z":true})",
          text_of(res, "async_echo"));
    check("an unknown command fails with a text naming it",
          text_of(res, "not_found") == "command nope not found", text_of(res, "not_found"));
    check("a command's failure text reaches the page", text_of(res, "failure") == "boom",
          text_of(res, "failure"));
    check("arguments that are not an object are refused",
          text_of(res, "bad_args").find("echo") != std::string::npos &&
              text_of(res, "bad_args") != "answered",
          text_of(res, "bad_args"));
    check("events reach listeners until they unlisten", text_of(res, "events") == R"([{"n":1}])",
          text_of(res, "events"));
    check("a same-origin sub-frame cannot call on its own",
          text_of(res, "same_origin_frame") == "refused", text_of(res, "same_origin_frame"));
    check("a foreign sub-frame cannot call", text_of(res, "foreign_frame") == "refused",
          text_of(res, "foreign_frame"));
    check_data_page();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Context ctx;
  ctx.config = {"com.halvo.bridge-check", "Bridge check", "0.0.1"};
  ctx.assets = bridge_check_get_resource();
  ctx.asset_count = 2;
  Builder builder;
  builder.invoke_handler(handle);
  builder.setup([](GtkApp& app) -> Status {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    auto w = app.create_window(spec);
    if (!w) return make_error(w.error());
    return ok_status();
  });
  auto app = builder.build(argc, argv, ctx);
  if (!app) {
    std::cout << "FAIL - the application builds: " << app.error() << "\n0 passed, 1 failed\n";
    return 1;
  }
  g_app = app->get();
  // Without this limit a page that never reports would keep the loop running for good.
  g_timeout_add_seconds(
      90,
      [](gpointer) -> gboolean {
        check("the page reported within 90 s", false);
        finish();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  (*app)->run({});
}
