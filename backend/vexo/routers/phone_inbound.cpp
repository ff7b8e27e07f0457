// The incoming-call signal: a phone system running beside the desktop program (a screen-pop
// link, a softphone page) opens or posts to /api/phone/inbound, and every open window hears
// `phone:incoming_call` on the event hub. The path passes without the per-launch token (the
// phone system's link cannot carry it), so nothing here trusts or checks the values: they are
// passed on as they come.
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/log_text.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace json = boost::json;

namespace {

// The page a browser shows after opening the link; it closes itself when the browser lets it.
constexpr const char* kSuccessHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Halvo Zadaz</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #09090b;
    color: #fafafa;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
    display: flex;
    flex-direction: column;
    align-items: center;
    justify-content: center;
  }
  h2 { color: #22c55e; }
  p { margin: 8px 0; font-size: 14px; color: #a1a1aa; }
</style>
</head>
<body>
<h2>Recording started</h2>
<p>You can close this tab.</p>
<script>
  window.addEventListener("load", function () {
    setTimeout(function () {
      try { window.close(); } catch (e) {}
    }, 1500);
  });
</script>
</body>
</html>
)html";

// A value for the log line, "null" when absent.
std::string log_value(const std::optional<std::string>& v) {
  return v ? net::log_safe(*v) : std::string("null");
}

json::value or_null(const std::optional<std::string>& v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}

// Logs the announcement and broadcasts it to every window of the event hub.
void announce(const net::Request& req, std::string_view method) {
  const auto caller = req.query_param("caller");
  const auto call_id = req.query_param("call_id");
  const auto agent_id = req.query_param("agent_id");
  spdlog::info("[phone-inbound/{}] caller={} call_id={} agent_id={}", method, log_value(caller),
               log_value(call_id), log_value(agent_id));
  json::object msg;
  msg["type"] = "phone:incoming_call";
  msg["caller"] = or_null(caller);
  msg["call_id"] = or_null(call_id);
  msg["agent_id"] = or_null(agent_id);
  msg["ts"] = utc_now_iso();
  ws_manager().broadcast(msg);
}

}  // namespace

net::Router phone_inbound_router() {
  net::Router r("/api/phone");

  // inbound_via_get: a link opened in a browser.
  r.get("/inbound", [](net::Request& req) -> net::awaitable<net::Response> {
    announce(req, "GET");
    co_return net::Response::html(kSuccessHtml);
  });

  // inbound_via_post: programs; the body is not read.
  r.post("/inbound", [](net::Request& req) -> net::awaitable<net::Response> {
    announce(req, "POST");
    co_return net::Response::json(json::object{{"ok", true}});
  });

  return r;
}

}  // namespace vexo::routers
