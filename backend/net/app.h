// The application object: middleware chain, routers in registration order, static mounts and
// the guard that every WebSocket upgrade passes before it is accepted.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/router.h"

namespace net {

struct Limits {
  std::size_t max_body_bytes = 64u << 20;        // larger bodies get 413
  std::size_t max_header_bytes = 16u << 10;      // larger request heads get 431
  std::size_t max_ws_message_bytes = 16u << 20;  // larger messages close the socket (1009)
  std::chrono::milliseconds header_timeout{15'000};  // a client that stalls mid-request
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds idle_timeout{75'000};    // keep-alive connections
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds ws_write_timeout{10'000};
  // A WebSocket peer silent for half of this gets a ping; silent for all of it, it is dropped.
  std::chrono::milliseconds ws_idle_timeout{40'000};
  std::size_t ws_send_queue = 1024;  // messages queued per WebSocket before post_text refuses
  // Open connections at most; a new one beyond it takes the place of the oldest one that has not
  // yet shown a right to stay (waiting for a request, sending its head, or sending the body of
  // a request that needs no token), or is closed when there is none.
  std::size_t max_connections = 4096;
  // Requests that need no token (BodyPlan::tokenless) read their bodies on at most this share of
  // max_connections at once (beyond it they are answered 503), each within this time.
  std::size_t tokenless_share_divisor = 4;
  std::chrono::milliseconds tokenless_body_timeout{10'000};
  // While accepting fails (out of descriptors, …): the first pause, the longest pause, and how
  // often the failure is logged.
  std::chrono::milliseconds accept_retry{100};
  std::chrono::milliseconds accept_retry_max{2'000};
  std::chrono::milliseconds accept_log_interval{60'000};
};

// How the server takes a request's body, decided from its head alone (before a byte of the
// body is read).
struct BodyPlan {
  std::size_t limit = 0;  // larger bodies get 413
  bool to_file = false;   // the body goes to a temporary file (Request::body_file)
  // The body is not read: the request is answered from its head (the token check refuses it,
  // say), and the connection closes after the answer.
  bool skip = false;
  // The request needs no token: anyone on the machine may send it, so its body is read within
  // the tokenless share and deadline of Limits.
  bool tokenless = false;
};

using Next = std::function<awaitable<Response>(Request&)>;
// A middleware sees the request first and calls `next` to pass it on (or answers itself).
using Middleware = std::function<awaitable<Response>(Request&, const Next& next)>;
// Runs before a WebSocket upgrade is accepted; a response refuses the upgrade with it.
using UpgradeGuard = std::function<std::optional<Response>(const Request&)>;
// Runs first for every HTTP request and every upgrade, before the middleware and the guard;
// a response refuses the request with it (the Host and Origin checks).
using Gate = std::function<std::optional<Response>(const Request&)>;
// Adjusts the body plan of a request from its head (the token check, smaller limits for
// routes that need no token).
using HeadCheck = std::function<void(const Request&, BodyPlan&)>;

class App {
 public:
  App();
  // The first middleware added is the outermost.
  void use(Middleware m);
  void include(const Router& r);
  // Serves files below `dir` at `prefix` for GET and HEAD; paths that leave `dir` (after
  // decoding, `..`, symbolic links) and missing files answer 404.
  void mount_static(std::string prefix, std::filesystem::path dir);
  void set_upgrade_guard(UpgradeGuard g);
  void set_gate(Gate g);
  void set_head_check(HeadCheck c);

  Limits limits;

  // Runs one HTTP request through the middleware and the routes (also used by tests and the
  // fuzzer, without a network). Escaped exceptions give 500 {"detail":"Internal Server Error"};
  // HttpError gives its status and detail; unmatched paths 404 {"detail":"Not Found"}; a path
  // that matches with another method 405 {"detail":"Method Not Allowed"}.
  awaitable<Response> handle(Request& req) const;

  // Finds the WebSocket route for an upgrade request, after the guard, and runs the route's
  // admission check. Returns the guard's, the check's or a 403 refusal in `refusal` when there
  // is no handler to run. `max_message`, when given, receives the route's message limit (0 when
  // the route has none of its own).
  const WsHandler* find_websocket(Request& req, std::optional<Response>& refusal,
                                  std::size_t* max_message = nullptr) const;

  // The body plan of a request whose head is read: the route's own limit (or the general one)
  // and whether it goes to a file, then the head check; a request the gate refuses is skipped.
  BodyPlan plan_body(const Request& head) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  awaitable<Response> dispatch(Request& req) const;
  // Calls `f` with each route that can match `path`, in their order, until it returns true.
  template <typename F>
  void each_candidate(std::string_view path, F&& f) const;

  struct SegmentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  // The routes by the first segment of their template (its literal text), and those whose first
  // segment holds a parameter: a path is matched against its own segment's routes and those.
  std::unordered_map<std::string, std::vector<std::size_t>, SegmentHash, std::equal_to<>>
      by_segment_;
  std::vector<std::size_t> any_segment_;
  std::vector<std::pair<std::string, std::filesystem::path>> mounts_;
  UpgradeGuard upgrade_guard_;
  Gate gate_;
  HeadCheck head_check_;
};

}  // namespace net
