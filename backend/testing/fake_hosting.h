// Test support: the fake hosting services (tests/fakes/hosting: GitHub's REST API and its git
// over HTTP, Vercel, Neon's console and SQL endpoint), one per test process, each service on
// a loop-back port of its own, driven through the fake's admin API from the test's thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "net/client.h"
#include "testing/fake_process.h"
#include "testing/run_io.h"

namespace halvo::testing {

class FakeHosting {
 public:
  static FakeHosting& get() {
    static FakeHosting f;
    return f;
  }
  FakeHosting(const FakeHosting&) = delete;
  FakeHosting& operator=(const FakeHosting&) = delete;

  // "github", "git", "vercel", "neon", "neonsql" (https), "admin".
  int port(const std::string& service) const { return ports_.at(service); }
  std::string url(const std::string& service) const {
    return std::string(service == "neonsql" ? "https" : "http") + "://127.0.0.1:" + std::to_string(port(service));
  }

  // POST /__admin/<path> with `body` (GET when `get`); the parsed answer. Throws on a status
  // other than 200.
  boost::json::value admin(const std::string& path, boost::json::object body = {}, bool get = false) const {
    net::ClientRequest req;
    req.method = get ? "GET" : "POST";
    req.url = url("admin") + "/__admin/" + path;
    if (!get) {
      req.headers.set("Content-Type", "application/json");
      req.body = boost::json::serialize(body);
    }
    auto res = run_io(net::http_client().fetch(std::move(req)));
    if (res.status != 200) throw std::runtime_error("fake hosting " + path + ": " + res.body);
    return res.body.empty() ? boost::json::value() : boost::json::parse(res.body);
  }
  void reset() const { admin("reset"); }
  // Starts the Neon SQL endpoint's database (seconds of CPU) and waits until it runs, so that a
  // test's queries do not wait on it against their client's bound.
  void start_sql_database() const {
    net::ClientRequest req;
    req.url = url("admin") + "/__admin/neonsql/ready";
    req.timeout = std::chrono::minutes(5);
    auto res = run_io(net::http_client().fetch(std::move(req)));
    if (res.status != 200) throw std::runtime_error("fake hosting neonsql/ready: " + res.body);
  }
  // The requests a service saw since the last reset: [{service, method, path, headers, body, at}].
  boost::json::array requests(const std::string& service) const {
    return admin("requests?service=" + service, {}, true).as_array();
  }

 private:
  FakeHosting()
      : process_({"node", "--import", "tsx", "src/main.ts"}, directory(), "FAKE_HOSTING", "fake hosting") {
    const boost::json::value line = boost::json::parse(process_.value());
    for (const auto& [name, port] : line.as_object()) {
      ports_[std::string(name)] = port.to_number<int>();
    }
  }
  static std::filesystem::path directory() {
    const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR");
    return cloud ? std::filesystem::path(cloud).parent_path() / "hosting"
                 : std::filesystem::path(__FILE__).parent_path() / "../../tests/fakes/hosting";
  }

  FakeProcess process_;
  std::map<std::string, int> ports_;
};

}  // namespace halvo::testing
