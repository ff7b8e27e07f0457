// Test support: the fake download host (tests/fakes/downloads), one per test suite, driven
// from the test's thread through the loop.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "net/client.h"
#include "testing/fake_process.h"
#include "testing/run_io.h"

namespace halvo::testing {

class FakeDownloads {
 public:
  FakeDownloads() : process_({"node", "server.mjs", "--port", "0"}, directory(), "FAKE_DOWNLOADS_PORT",
                             "fake download host") {}

  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }

  // Serves the local `file` at `path`.
  void mount(const std::string& path, const std::filesystem::path& file) const {
    admin("/__admin/mount", {{"path", path}, {"file", file.string()}});
  }
  // Answers `path` by a rule: {"status": 404}, {"redirect": "<url>"}, {"stall": true}.
  void rule(const std::string& path, boost::json::object r) const {
    r["path"] = path;
    admin("/__admin/rule", std::move(r));
  }
  void reset() const { admin("/__admin/reset", {}); }
  // The requests seen since the last reset ({method, path, headers}).
  boost::json::array requests() const {
    net::ClientRequest req;
    req.url = base() + "/__admin/requests";
    return boost::json::parse(run_io(net::http_client().fetch(std::move(req))).body).as_array();
  }

 private:
  static std::filesystem::path directory() {
    const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR");
    return cloud ? std::filesystem::path(cloud).parent_path() / "downloads"
                 : std::filesystem::path(__FILE__).parent_path() / "../../tests/fakes/downloads";
  }
  void admin(const std::string& path, boost::json::object body) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base() + path;
    req.headers.set("Content-Type", "application/json");
    req.body = boost::json::serialize(body);
    auto res = run_io(net::http_client().fetch(std::move(req)));
    if (res.status != 200) throw std::runtime_error("fake download host: " + res.body);
  }

  FakeProcess process_;
};

}  // namespace halvo::testing
