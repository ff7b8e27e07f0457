// Tests against the fake cloud (tests/fakes/cloud): the fake started once per test process as a
// child process and stopped at exit, its admin API as coroutines on the backend's event loop,
// and helpers to run and settle that loop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "testing/run_io.h"
#include "vexo/llm/fake_cloud_process.h"

namespace vexo::llm::fake {

namespace json = boost::json;

// The organisation of the gateway tests (any UUID passes the fake's gateway).
inline constexpr const char* kOrgId = "22222222-2222-4222-8222-222222222222";

using halvo::testing::run_io;
using halvo::testing::run_io_for;
using halvo::testing::eventually;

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
