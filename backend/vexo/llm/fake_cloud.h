// Tests against the fake cloud (tests/fakes/cloud): the fake started once per test process as a
// child process and stopped at exit, its admin API as coroutines on the backend's event loop,
// and helpers to run and settle that loop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "net/client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "vexo/llm/fake_cloud_process.h"

namespace vexo::llm::fake {

namespace json = boost::json;

// The organisation of the gateway tests (any UUID passes the fake's gateway).
inline constexpr const char* kOrgId = "22222222-2222-4222-8222-222222222222";

// Runs `task` to its end on the backend's event loop.
inline void run_on_loop(net::awaitable<void> task) {
  auto& io = net::io();
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  done.get();
}

// Lets the loop run what is ready for a while (tasks winding down after a stop).
inline void settle(std::chrono::milliseconds d = std::chrono::milliseconds(20)) {
  auto& io = net::io();
  io.restart();
  io.run_for(d);
}

// Polls `pred` on the loop until it holds or `limit` has passed.
inline net::awaitable<bool> until(std::function<bool()> pred,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await net::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

class FakeCloud {
 public:
  static FakeCloud& get() {
    static FakeCloud cloud;
    return cloud;
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string gateway_url() const { return base_url() + "/api/v1/openai-proxy/" + kOrgId; }
  std::string tunnel_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // One admin call (`path` under /__admin/); throws on a status other than 2xx.
  net::awaitable<json::value> admin(std::string method, std::string path,
                                    json::value body = nullptr) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base_url() + "/__admin/" + path;
    if (!body.is_null()) {
      req.headers.set("Content-Type", "application/json");
      req.body = json::serialize(body);
    }
    req.timeout = std::chrono::seconds(60);
    const auto res = co_await net::http_client().fetch(std::move(req));
    if (!res.ok()) {
      throw std::runtime_error("admin " + path + ": " + std::to_string(res.status) + " " + res.body);
    }
    co_return res.body.empty() ? json::value(nullptr) : json::parse(res.body);
  }

  net::awaitable<void> reset() { co_await admin("POST", "reset", json::object{}); }

  // A database JWT of the fake's test user.
  net::awaitable<std::string> session_token() {
    auto s = co_await admin("POST", "auth/session", json::object{});
    co_return std::string(s.as_object().at("access_token").as_string());
  }

  // The requests seen on `path`, in order.
  net::awaitable<json::array> log(std::string path) {
    // Built before the co_await: GCC 12 cannot keep an initializer list across a suspension.
    std::string target = net::with_query("log", {{"path", path}});
    auto r = co_await admin("GET", std::move(target));
    co_return r.as_object().at("entries").as_array();
  }

  ~FakeCloud() { fake_process::stop(child_); }

 private:
  FakeCloud() : child_(fake_process::start()), port_(child_.port) {}

  fake_process::Child child_;
  int port_ = 0;
};

}  // namespace vexo::llm::fake
