// Routers: a prefix and routes in declaration order. Path templates hold literal segments,
// `{name}` (one segment) and a final `{name:path}` (the rest of the path).
#pragma once

#include "net/http.h"
#include "net/websocket.h"

namespace net {

// Runs for an upgrade request that matched its WebSocket route (path parameters filled), before
// the upgrade is accepted; a response refuses the upgrade with it.
using WsAdmit = std::function<std::optional<Response>(const Request&)>;

struct Route {
  std::string method;  // "GET", …; empty for a WebSocket route
  std::string path;    // full template, prefix included
  Handler handler;
  WsHandler ws_handler;
  WsAdmit ws_admit;
  std::size_t max_body = 0;  // 0: the server's general limit
  bool body_to_file = false; // the server keeps the body on disk (Request::body_file)
  std::size_t ws_max_message = 0;  // WebSocket routes; 0: the server's general message limit
};

class Router {
 public:
  explicit Router(std::string prefix = {}) : prefix_(std::move(prefix)) {}

  Router& get(std::string_view path, Handler h) { return route("GET", path, std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route("POST", path, std::move(h)); }
  Router& put(std::string_view path, Handler h) { return route("PUT", path, std::move(h)); }
  Router& patch(std::string_view path, Handler h) { return route("PATCH", path, std::move(h)); }
  Router& del(std::string_view path, Handler h) { return route("DELETE", path, std::move(h)); }
  Router& route(std::string method, std::string_view path, Handler h);
  Router& websocket(std::string_view path, WsHandler h, WsAdmit admit = {});
  // The body rule of the route declared last: its own limit, and whether the body is kept on
  // disk instead of in memory.
  Router& body(std::size_t max_bytes, bool to_file = false);
  // The largest incoming message of the WebSocket route declared last; a larger one closes the
  // socket with 1009.
  Router& ws_message_limit(std::size_t max_bytes);

  const std::string& prefix() const { return prefix_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<Route> routes_;
};

// Matches a decoded path against a template; fills `params` on success.
bool match_path(std::string_view tmpl, std::string_view path,
                std::map<std::string, std::string, std::less<>>& params);

}  // namespace net
