/*
 * Serves three routes that report, test and help repair what macOS demands before scripts may
 * control other applications. The coroutines in the anonymous namespace each send short
 * AppleScript probes through tools::osa_runner() and turn the outcome into a small JSON object,
 * and the route handlers combine those objects into replies. A grant has three states: true, false
 * for a recognised refusal, and null when it could not be determined, for instance because the
 * application is closed. Application checks ask whether the process is running first and stop
 * there if it is not. On other platforms the handlers answer before reaching any probe.
 */
#include "vexo/routers/permissions.h"

#include <array>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/validate.h"
#include "text/text.h"
#include "vexo/automation/osa.h"
#include "vexo/config/child_env.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/osa_process.h"

namespace vexo::routers {

namespace json = boost::json;
using automation::ScriptResult;

namespace {

// Only the text is lower-cased, so patterns must be written in lower case or they can never match.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> patterns) {
  const std::string lower = halvo::text::ascii_lower(text);
  for (auto p : patterns) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Tells a permission refusal from other script failures by the wording of the error. The checks
// report a refusal with a null error and pass other failures on as text.
bool permission_refused(std::string_view text) {
  return holds_any(text, {"not allowed to send apple events", "is not allowed assistive",
                          "assistive access", "osascript is not allowed", "not allowed",
                          "is not allowed"});
}

bool javascript_off(std::string_view text) {
  // The last pattern is the French wording in UTF-8. Its literal is split before the final "e"
  // because a hex escape takes in every hex digit that follows, so "\xA9e" would be read as one
  // escape.
  return holds_any(text, {"javascript via applescript", "applescript is disabled",
                          "est d\xC3\xA9sactiv\xC3\xA9" "e"});
}

// Pairs the identifier a request sends with the application name used in AppleScript.
struct SupportedApp {
  std::string_view key;
  std::string_view name;
};
// Only the test route looks applications up here. The GET route names Chrome and Safari itself, so
// a new entry has to be added there too.
constexpr std::array<SupportedApp, 2> kSupportedApps = {{{"google_chrome", "Google Chrome"},
                                                        {"safari", "Safari"}}};

// Asks System Events for the process list instead of addressing the application, because a tell
// block aimed at a closed application would launch it. The name is taken by value so that the
// coroutine owns it while suspended.
net::awaitable<bool> app_running(std::string name) {
  const ScriptResult r = co_await tools::osa_runner().probe(
      "tell application \"System Events\" to return (name of processes) contains \"" +
      automation::escape_applescript(name) + "\"");
  // The script prints its boolean as text, so "true" plus a newline has to be trimmed before
  // comparing. A failed probe counts as not running, and callers then report the application as
  // untested.
  co_return r.ok && halvo::text::ascii_lower(halvo::text::trim(r.text)) == "true";
}

net::awaitable<json::object> check_accessibility() {
  // Reading the frontmost process through System Events serves as the test: success is taken as
  // the grant.
  const ScriptResult r = co_await tools::osa_runner().probe(
      "tell application \"System Events\" to get name of first application process whose "
      "frontmost is true");
  json::object o{{"granted", r.ok}, {"tested", true}};
  // After a refusal granted=false already says everything, so error is null; any other failure
  // keeps its text.
  if (!r.ok) o["error"] = permission_refused(r.text) ? json::value(nullptr) : json::value(r.text);
  co_return o;
}

net::awaitable<json::object> check_app(std::string name) {
  const bool running = co_await app_running(name);
  // A closed application yields null rather than false, which keeps it from counting as denied in
  // the overall verdict.
  if (!running) co_return json::object{{"granted", nullptr}, {"tested", false}, {"running", false}};
  const ScriptResult r = co_await tools::osa_runner().probe(
      "tell application \"" + automation::escape_applescript(name) + "\" to return count of windows");
  if (r.ok) co_return json::object{{"granted", true}, {"tested", true}, {"running", true}};
  // Only a recognised refusal becomes false. Another failure says nothing certain about the grant,
  // so it falls through to null with the error text.
  if (permission_refused(r.text)) {
    co_return json::object{{"granted", false}, {"tested", true}, {"running", true}, {"error", nullptr}};
  }
  co_return json::object{{"granted", nullptr}, {"tested", true}, {"running", true}, {"error", r.text}};
}

net::awaitable<json::object> check_chrome_js() {
  const bool running = co_await app_running("Google Chrome");
  if (!running) co_return json::object{{"enabled", nullptr}, {"tested", false}, {"running", false}};
  // Evaluating a trivial expression in the active tab shows whether Chrome accepts JavaScript from
  // Apple Events.
  const ScriptResult r = co_await tools::osa_runner().probe(
      "tell application \"Google Chrome\" to execute active tab of front window javascript \"1+1\"");
  // The state starts as null and stays so when the failure is not about JavaScript being off, for
  // example when there is no window to run in.
  json::object o{{"enabled", nullptr}, {"tested", true}, {"running", true}};
  if (r.ok) o["enabled"] = true;
  else if (javascript_off(r.text)) o["enabled"] = false;
  co_return o;
}

net::awaitable<json::object> fix_chrome_js() {
  const bool running = co_await app_running("Google Chrome");
  if (!running) co_return json::object{{"ok", false}, {"error", "Chrome is not running"}};
  // Chrome is brought to the front and given a moment before System Events clicks through View,
  // Developer to the menu item. Success means that the click went through; the option itself is
  // not read back.
  const ScriptResult r = co_await tools::osa_runner().probe(
      "tell application \"Google Chrome\" to activate\n"
      "delay 0.3\n"
      "tell application \"System Events\"\n"
      "  tell process \"Google Chrome\"\n"
      "    click menu item \"Allow JavaScript from Apple Events\" of menu of menu item "
      "\"Developer\" of menu of menu bar item \"View\" of menu bar 1\n"
      "  end tell\n"
      "end tell",
      10);
  if (r.ok) co_return json::object{{"ok", true}};
  co_return json::object{{"ok", false}, {"error", r.text}};
}

net::awaitable<json::object> open_system_settings(std::string pane) {
  tools::ChildRun run;
  // The pane is appended as the query of the settings URL, so "Privacy_Automation" ends up after
  // the question mark.
  run.spec.argv = {"open", "x-apple.systempreferences:com.apple.preference.security?" + pane};
  run.spec.env = config::child_environment();
  run.timeout = std::chrono::seconds(10);
  run.track_as = "permissions.open";
  // The outcome is kept in a flag because co_await is not permitted inside a catch handler, and
  // the fallback below has to await.
  bool opened = false;
  try {
    const tools::ChildResult r = co_await tools::run_child(std::move(run));
    opened = !r.timed_out && r.status == 0;
  } catch (const std::system_error&) {
    opened = false;
  }
  if (opened) co_return json::object{{"ok", true}};
  // Reached when the command could not be started, timed out or exited with a non-zero status.
  // This merely brings System Settings forward without selecting the pane.
  const ScriptResult r = co_await tools::osa_runner().probe("tell application \"System Settings\" to activate");
  co_return json::object{{"ok", r.ok}, {"error", r.ok ? json::value(nullptr) : json::value(r.text)}};
}

// True only for an explicit false. A missing or null field means unknown and is not a denial.
bool denied(const json::object& check, std::string_view field) {
  const auto* v = check.if_contains(field);
  return v && v->is_bool() && !v->get_bool();
}

}  // namespace

net::Router permissions_router(automation::Platform platform) {
  net::Router r("");
  const bool mac = platform == automation::Platform::macos;
  const std::string name = automation::platform_name(platform);

  r.get("/permissions/automation", [mac, name](net::Request&) -> net::awaitable<net::Response> {
    if (!mac) co_return net::Response::json({{"platform", name}, {"all_required_granted", true}});
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs the four checks concurrently and yields their results in the order
    // written, which the std::get indexes below rely on.
    std::tuple<json::object, json::object, json::object, json::object> checks =
        co_await (check_accessibility() && check_app("Google Chrome") && check_app("Safari") &&
                  check_chrome_js());
    json::object& access = std::get<0>(checks);
    json::object& chrome = std::get<1>(checks);
    json::object& safari = std::get<2>(checks);
    json::object& js = std::get<3>(checks);
    const auto* granted = access.if_contains("granted");
    // Accessibility must be positively granted, while the other three block only on an explicit
    // false. With accessibility true, Chrome closed (null) and Safari refused (false), the result
    // is false; with Safari closed too, it is true. This has to be computed before the objects are
    // moved into the reply.
    const bool all = granted && granted->is_bool() && granted->get_bool() && !denied(chrome, "granted") &&
                     !denied(safari, "granted") && !denied(js, "enabled");
    json::object out;
    out["platform"] = "darwin";
    out["accessibility"] = std::move(access);
    out["automation"] = json::object{{"google_chrome", std::move(chrome)}, {"safari", std::move(safari)}};
    out["chrome_js"] = std::move(js);
    out["all_required_granted"] = all;
    co_return net::Response::json(std::move(out));
  });

  r.post("/permissions/automation/test", [mac, name](net::Request& req) -> net::awaitable<net::Response> {
    // Validation comes before the platform test, so a body without "app" is refused on every
    // system.
    auto body = net::validate_body(req, {{"app", net::FieldType::String, true}});
    const std::string app(body.at("app").as_string());
    if (!mac) co_return net::Response::json({{"platform", name}, {"granted", true}, {"tested", false}});
    for (const auto& s : kSupportedApps) {
      if (s.key != app) continue;
      json::object check = co_await check_app(std::string(s.name));
      json::object out{{"app", app}};
      // The fields of the check are laid flat beside "app" rather than nested under it.
      for (auto& [k, v] : check) out[k] = std::move(v);
      co_return net::Response::json(std::move(out));
    }
    co_return net::Response::json({{"error", "Unknown app: " + app}, {"granted", nullptr}, {"tested", false}});
  });

  r.post("/permissions/automation/fix", [mac](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"action", net::FieldType::String, true}});
    const std::string action(body.at("action").as_string());
    // As in the test route, the body has already been validated when the platform is looked at.
    if (!mac) co_return net::Response::json({{"ok", false}, {"error", "Not macOS"}});
    json::object out;
    if (action == "chrome_js") {
      out = co_await fix_chrome_js();
    } else if (action == "open_accessibility") {
      out = co_await open_system_settings("Privacy_Accessibility");
    } else if (action == "open_automation") {
      out = co_await open_system_settings("Privacy_Automation");
    } else {
      out = json::object{{"ok", false}, {"error", "Unknown action: " + action}};
    }
    co_return net::Response::json(std::move(out));
  });

  return r;
}

net::Router permissions_router() { return permissions_router(automation::current_platform()); }

}  // namespace vexo::routers
