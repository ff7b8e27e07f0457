/*
 * Turns a parsed request into a response, or an upgrade request into a WebSocket handler or a
 * refusal. Routers, mounts, middleware and checks are registered first, and the const methods then
 * read them. plan_body settles from the head how the body is taken; handle runs the gate, the
 * middleware and then dispatch, which tries routes, mounts, a 405, a slash redirect and a 404 in
 * that order. Upgrades go through find_websocket instead, past the gate, the guard and the route's
 * admission check but not the middleware.
 */
#include "net/app.h"

#include "net/log_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

namespace net {

namespace fs = std::filesystem;

namespace {

// HEAD is also accepted by a GET route and then runs the GET handler; the response built here
// still carries that handler's body.
bool method_matches(const Route& r, std::string_view method) {
  return r.method == method || (method == "HEAD" && r.method == "GET");
}

// The file below `root` that the decoded `rel` names, or nullopt when there is none or the path
// leaves `root` (through "..", an absolute part or a symbolic link).
std::optional<fs::path> resolve_static(const fs::path& root, std::string_view rel) {
  // File system calls take C strings that end at the first NUL, so a name holding one would be cut
  // short there.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path candidate = root;
  std::size_t i = 0;
  while (i <= rel.size()) {
    auto slash = rel.find('/', i);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string_view::npos) return std::nullopt;
    candidate /= std::string(part);
  }
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical() resolves symbolic links and fails for a path that does not exist. Both sides are
  // resolved, so a link inside the root that points outside it fails the comparison below.
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Inside the root by whole components: /data admits /data/x, not /data2/x.
  auto [r, p] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (r != real_root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// The same path with its trailing slash removed, or one added.
std::string flip_slash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

// For the prefix /static this admits /static/a, but neither /static itself nor /staticfoo. The
// size test comes first because it keeps the index in range.
bool mount_covers(std::string_view prefix, std::string_view path) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

Response from_http_error(const HttpError& e) {
  Response r = Response::error(e.status(), e.detail());
  for (const auto& [k, v] : e.headers().items()) r.headers.set(k, v);
  return r;
}

// A path's first segment: what stands between its leading slash and the next.
std::string_view first_segment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

Response internal_error(const Request& req, const char* what) {
  spdlog::error("Exception in request {} {}: {}", req.method, log_safe(req.path), what);
  return Response::error(500, "Internal Server Error");
}

}  // namespace

App::App() = default;

void App::use(Middleware m) { middleware_.push_back(std::move(m)); }

void App::include(const Router& r) {
  for (const Route& route : r.routes()) {
    // Indexes are stored instead of pointers, because routes_ may move its elements as it grows.
    // They are appended in rising order, which each_candidate relies on.
    const std::size_t i = routes_.size();
    routes_.push_back(route);
    const std::string_view segment = first_segment(routes_.back().path);
    if (segment.find('{') != std::string_view::npos) {
      any_segment_.push_back(i);
    } else {
      by_segment_[std::string(segment)].push_back(i);
    }
  }
}

// Merges two rising index lists, taking the smaller index next, so that literal and parameter
// routes keep their registration order. With named {1, 4} and any_segment_ {2} the calls go 1, 2,
// 4.
template <typename F>
void App::each_candidate(std::string_view path, F&& f) const {
  static const std::vector<std::size_t> none;
  const auto it = by_segment_.find(first_segment(path));
  const auto& named = it == by_segment_.end() ? none : it->second;
  std::size_t a = 0, b = 0;
  while (a < named.size() || b < any_segment_.size()) {
    const bool from_named =
        b == any_segment_.size() || (a < named.size() && named[a] < any_segment_[b]);
    const std::size_t i = from_named ? named[a++] : any_segment_[b++];
    if (f(routes_[i])) return;
  }
}

void App::mount_static(std::string prefix, std::filesystem::path dir) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The prefix is kept without trailing slashes because mount_covers expects the slash right after
  // it: /static/ is stored as /static.
  mounts_.emplace_back(std::move(prefix), std::move(dir));
}

void App::set_upgrade_guard(UpgradeGuard g) { upgrade_guard_ = std::move(g); }
void App::set_gate(Gate g) { gate_ = std::move(g); }
void App::set_head_check(HeadCheck c) { head_check_ = std::move(c); }

BodyPlan App::plan_body(const Request& head) const {
  BodyPlan plan{limits.max_body_bytes, false, false};
  // The answer is dropped here and only noted as a skip; handle asks the gate again and returns
  // its response.
  if (gate_ && gate_(head)) {
    plan.skip = true;
    return plan;
  }
  std::map<std::string, std::string, std::less<>> params;
  each_candidate(head.path, [&](const Route& r) {
    if (r.method.empty() || !method_matches(r, head.method)) return false;
    params.clear();
    if (!match_path(r.path, head.path, params)) return false;
    // A route limit of 0 keeps the general limit set above.
    if (r.max_body) plan.limit = r.max_body;
    plan.to_file = r.body_to_file;
    return true;
  });
  // Runs last, so it can override what the route chose. It also runs when no route matched.
  if (head_check_) head_check_(head, plan);
  return plan;
}

awaitable<Response> App::handle(Request& req) const {
  // Each step of the chain calls the next middleware, the last one the routes.
  std::function<awaitable<Response>(std::size_t, Request&)> step;
  // The recursion goes through references to `step`, which lives in this coroutine's frame until
  // the chain has been awaited. With two middlewares, steps 0 and 1 run them and step 2 is
  // dispatch. A middleware that does not call `next` ends the chain there.
  step = [this, &step](std::size_t i, Request& r) -> awaitable<Response> {
    if (i == middleware_.size()) co_return co_await dispatch(r);
    Next next = [&step, i](Request& nr) { return step(i + 1, nr); };
    co_return co_await middleware_[i](r, next);
  };
  std::optional<Response> out;
  try {
    // A refusal by the gate skips the middleware, so it lacks the headers that a layer would add.
    if (gate_) out = gate_(req);
    if (!out) out = co_await step(0, req);
  } catch (const HttpError& e) {
    out = from_http_error(e);
  } catch (const std::exception& e) {
    out = internal_error(req, e.what());
  } catch (...) {
    out = internal_error(req, "unknown exception");
  }
  co_return std::move(*out);
}

awaitable<Response> App::dispatch(Request& req) const {
  // Errors of a route become responses here, inside the middleware, so that every layer (CORS
  // among them) still sees them.
  std::optional<Response> out;
  try {
    const Route* full = nullptr;
    std::vector<std::string> allowed;
    std::map<std::string, std::string, std::less<>> params;
    each_candidate(req.path, [&](const Route& r) {
      if (r.method.empty()) return false;  // WebSocket route
      params.clear();
      if (!match_path(r.path, req.path, params)) return false;
      if (method_matches(r, req.method)) {
        // This points into routes_ and is used across a suspension, so routes must not be included
        // while requests run.
        full = &r;
        return true;
      }
      // Two routes with the same method on one path should name it once in Allow.
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
        allowed.push_back(r.method);
      return false;
    });
    if (full) {
      req.path_params = std::move(params);
      out = co_await full->handler(req);
    } else if (auto mount =
                   std::find_if(mounts_.begin(), mounts_.end(),
                                [&](const auto& m) { return mount_covers(m.first, req.path); });
               mount != mounts_.end()) {
      if (req.method != "GET" && req.method != "HEAD") {
        out = Response::error(405, "Method Not Allowed");
        out->headers.set("Allow", "GET, HEAD");
      } else if (auto file = resolve_static(
                     mount->second, std::string_view(req.path).substr(mount->first.size() + 1))) {
        out = Response::from_file(*file);
      } else {
        out = Response::error(404, "Not Found");
      }
    } else if (!allowed.empty()) {
      out = Response::error(405, "Method Not Allowed");
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      out->headers.set("Allow", allow);
    } else {
      // The other form of the path (with or without its trailing slash) exists: redirect there.
      std::optional<std::string> other;
      if (req.path != "/") {
        std::string flipped = flip_slash(req.path);
        std::map<std::string, std::string, std::less<>> ignored;
        bool exists = false;
        each_candidate(flipped, [&](const Route& r) {
          // The method is not compared: the redirect is a 307, which keeps it, and the new request
          // gets its own 405 if needed.
          exists = !r.method.empty() && match_path(r.path, flipped, ignored);
          return exists;
        });
        exists = exists || std::any_of(mounts_.begin(), mounts_.end(), [&](const auto& m) {
                   return mount_covers(m.first, flipped);
                 });
        // The raw path is flipped, not the decoded one, so escapes such as %20 survive in the
        // Location header.
        if (exists) other = flip_slash(req.raw_path);
      }
      if (other) {
        std::string location;
        if (auto host = req.header("Host"); host && !host->empty())
          location = "http://" + std::string(*host);
        location += *other;
        auto q = req.target.find('?');
        if (q != std::string::npos) location += req.target.substr(q);
        out = Response::redirect(std::move(location), 307);
      } else {
        out = Response::error(404, "Not Found");
      }
    }
  } catch (const HttpError& e) {
    out = from_http_error(e);
  } catch (const std::exception& e) {
    out = internal_error(req, e.what());
  } catch (...) {
    out = internal_error(req, "unknown exception");
  }
  co_return std::move(*out);
}

const WsHandler* App::find_websocket(Request& req, std::optional<Response>& refusal,
                                     std::size_t* max_message) const {
  // Clears what an earlier call left, so a caller that reuses the variable does not see an old
  // refusal.
  refusal.reset();
  if (gate_) {
    refusal = gate_(req);
    if (refusal) return nullptr;
  }
  if (upgrade_guard_) {
    try {
      refusal = upgrade_guard_(req);
    } catch (const HttpError& e) {
      refusal = from_http_error(e);
    } catch (const std::exception& e) {
      refusal = internal_error(req, e.what());
    }
    if (refusal) return nullptr;
  }
  for (const Route& r : routes_) {
    if (!r.method.empty() || !r.ws_handler) continue;
    std::map<std::string, std::string, std::less<>> params;
    if (match_path(r.path, req.path, params)) {
      // Set before the admission check, which may read the parameters.
      req.path_params = std::move(params);
      if (r.ws_admit) {
        try {
          refusal = r.ws_admit(req);
        } catch (const HttpError& e) {
          refusal = from_http_error(e);
        } catch (const std::exception& e) {
          refusal = internal_error(req, e.what());
        }
        if (refusal) return nullptr;
      }
      // Written only on success; after a refusal the caller's value is unchanged.
      if (max_message) *max_message = r.ws_max_message;
      return &r.ws_handler;
    }
  }
  refusal = Response::error(403, "Forbidden");
  return nullptr;
}

}  // namespace net
