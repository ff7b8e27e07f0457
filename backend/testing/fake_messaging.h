// Test support: the fake messaging platforms (tests/fakes/messaging: the Telegram Bot API under
// /telegram, Twilio under /twilio, Discord's REST API under /discord and its gateway at
// /discord/gateway, a BlueBubbles server under /bluebubbles), one per test process, driven from
// the test's thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "net/client.h"
#include "testing/fake_process.h"
#include "testing/run_io.h"

namespace halvo::testing {

class FakeMessaging {
 public:
  static FakeMessaging& get() {
    static FakeMessaging f;
    return f;
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
  std::string telegram_base() const { return base() + "/telegram"; }
  std::string twilio_base() const { return base() + "/twilio"; }
  std::string discord_base() const { return base() + "/discord"; }
  std::string discord_gateway() const {
    return "ws://127.0.0.1:" + std::to_string(process_.port()) + "/discord/gateway";
  }
  std::string bluebubbles_base() const { return base() + "/bluebubbles"; }

  // POST /__admin/<path> with `body`; the answer.
  boost::json::value admin(const std::string& path, boost::json::object body = {}) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base() + "/__admin/" + path;
    req.headers.set("Content-Type", "application/json");
    req.body = boost::json::serialize(body);
    auto res = run_io(net::http_client().fetch(std::move(req)));
    if (res.status != 200) throw std::runtime_error("fake messaging: " + res.body);
    return boost::json::parse(res.body);
  }
  // Inside a coroutine, while the loop runs other work.
  net::awaitable<boost::json::value> admin_async(std::string path, boost::json::object body = {}) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = base() + "/__admin/" + path;
    req.headers.set("Content-Type", "application/json");
    req.body = boost::json::serialize(body);
    auto res = co_await net::http_client().fetch(std::move(req));
    co_return boost::json::parse(res.body);
  }
  void reset() const { admin("reset"); }
  // The requests seen since the last reset: [{service, method, path, headers, body, at}].
  boost::json::array requests() const { return admin("requests").as_array(); }
  // The requests whose path holds `needle`.
  boost::json::array requests_to(std::string_view needle) const {
    boost::json::array out;
    for (auto& r : requests())
      if (std::string_view(r.at("path").as_string()).find(needle) != std::string_view::npos)
        out.push_back(r);
    return out;
  }
  boost::json::object telegram_state() const { return admin("telegram/state").as_object(); }

 private:
  FakeMessaging()
      : process_({"node", "--import", "tsx", "src/main.ts", "--port", "0"}, directory(),
                 "FAKE_MESSAGING_PORT", "fake messaging") {}
  static std::filesystem::path directory() {
    const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR");
    return cloud ? std::filesystem::path(cloud).parent_path() / "messaging"
                 : std::filesystem::path(__FILE__).parent_path() / "../../tests/fakes/messaging";
  }

  FakeProcess process_;
};

}  // namespace halvo::testing
