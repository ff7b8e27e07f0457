// The incoming-call signal over a real loopback server that also carries the event hub, so that
// the announcement is seen as a window sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>

#include "net/app.h"
#include "net/client.h"
#include "net/server.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/event_socket.h"
#include "testing/run_io.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using halvo::testing::eventually;
using vexo::test_support::run_io;

// Serves the phone router and the event hub from one server on loopback, so a test can open
// WebSocket windows, send an HTTP request and read the resulting announcement from the socket. The
// hub's connection list is reached through ws_manager() and is not owned by the fixture, so it is
// cleared before and after each test. A window has to be open before the request whose
// announcement it should receive.
class PhoneInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_manager().active_connections.clear();
    net::Router hub;
    add_event_socket_routes(hub);
    app_.include(hub);
    app_.include(phone_inbound_router());
    server_ = std::make_unique<net::Server>(net::io(), app_);
    // Port 0 lets the system pick a free port; listen returns the real one, which every URL here
    // is built from.
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
  }
  void TearDown() override {
    // The server stops before the list is cleared, and the loop then runs briefly so that pending
    // handlers can finish while app_ and server_ still exist.
    server_->stop();
    ws_manager().active_connections.clear();
    vexo::test_support::run_io_for(5ms);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A window on the event hub, once the hub lists it.
  net::awaitable<net::WebSocketPtr> open_window() {
    // Counted before connecting, because the hub may list the socket during the handshake. With
    // one window open, this is 1 and the wait ends at 2. Open windows one after another: two at
    // once could both start from the same count and miss their exact target.
    const auto before = ws_manager().active_connections.size();
    auto ws = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port_) + "/ws");
    EXPECT_TRUE(
        co_await eventually([before] { return ws_manager().active_connections.size() == before + 1; }));
    co_return ws;
  }

  // The target is appended as written, so callers percent-encode it themselves. Any non-empty body
  // is labelled JSON, even a malformed one.
  net::awaitable<net::ClientResponse> request(std::string method, std::string target,
                                              std::string body = {}) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base() + target;
    if (!body.empty()) {
      req.headers.set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    co_return co_await net::http_client().fetch(std::move(req));
  }

  net::App app_;
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
};

// A closed socket yields an object without "type", so a caller's at("type") throws instead of
// passing.
net::awaitable<json::object> next_message(const net::WebSocketPtr& ws) {
  auto m = co_await ws->read();
  if (!m) co_return json::object{{"closed", true}};
  co_return json::parse(m->data).as_object();
}

// A void helper because ASSERT_TRUE uses a plain return, which a coroutine body does not allow.
// The pattern needs six fraction digits and a +00:00 offset; a trailing Z would fail.
void expect_time_stamp(const json::value& ts) {
  ASSERT_TRUE(ts.is_string());
  static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)");
  EXPECT_TRUE(std::regex_match(std::string(ts.as_string()), iso)) << ts;
}

TEST_F(PhoneInboundTest, BothMethodsAnnounceTheCallToEveryWindow) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    json::value caller, call_id, agent_id;
  };
  // A null expectation means the parameter was absent, while "caller=" must arrive as an empty
  // string. In the first case %2B decodes to a plus and %20 to a space, giving "+33 6 12".
  const Case cases[] = {
      {"GET with all three", "GET",
       "/api/phone/inbound?caller=%2B33%206%2012&call_id=CA42&agent_id=agent-7", "", "+33 6 12",
       "CA42", "agent-7"},
      {"GET without parameters", "GET", "/api/phone/inbound", "", nullptr, nullptr, nullptr},
      {"POST reads the query, not the body", "POST", "/api/phone/inbound?call_id=CA43",
       R"({"caller": "from the body", "agent_id": "a"})", nullptr, "CA43", nullptr},
      {"POST with a body that is not JSON", "POST", "/api/phone/inbound?caller=x", "{oops", "x",
       nullptr, nullptr},
      {"values passed on unchanged", "GET", "/api/phone/inbound?caller=&agent_id=%3Cb%3E%C3%A9", "",
       "", nullptr, "<b>\xC3\xA9"},
  };
  run_io([&]() -> net::awaitable<void> {
    auto first = co_await open_window();
    auto second = co_await open_window();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto res = co_await request(c.method, c.target, c.body);
      EXPECT_EQ(res.status, 200);
      if (std::string(c.method) == "GET") {
        EXPECT_THAT(std::string(res.headers.get("Content-Type").value_or("")),
                    HasSubstr("text/html"));
        EXPECT_THAT(res.body, HasSubstr("<title>Halvo Zadaz</title>"));
        EXPECT_THAT(res.body, HasSubstr("Recording started"));
        EXPECT_THAT(res.body, HasSubstr("You can close this tab."));
      } else {
        EXPECT_EQ(json::parse(res.body), json::parse(R"({"ok":true})"));
      }
      // Both windows stay open across all cases, so each must be read once per case; an extra
      // announcement would surface as the next case's message.
      for (const auto* ws : {&first, &second}) {
        const auto msg = co_await next_message(*ws);
        EXPECT_EQ(msg.at("type"), "phone:incoming_call");
        EXPECT_EQ(msg.at("caller"), c.caller);
        EXPECT_EQ(msg.at("call_id"), c.call_id);
        EXPECT_EQ(msg.at("agent_id"), c.agent_id);
        expect_time_stamp(msg.at("ts"));
        EXPECT_EQ(msg.size(), 5u);
      }
    }
  }());
}

TEST_F(PhoneInboundTest, AnswersTheSameWithoutWindowsOrWhenOneHasGone) {
  run_io([&]() -> net::awaitable<void> {
    for (const char* method : {"GET", "POST"}) {
      const auto res = co_await request(method, "/api/phone/inbound?caller=1");
      EXPECT_EQ(res.status, 200) << method;
    }
    // One window closes its socket without the hub having noticed yet.
    auto gone = co_await open_window();
    auto stays = co_await open_window();
    co_await gone->close();
    const auto res = co_await request("POST", "/api/phone/inbound?caller=2");
    EXPECT_EQ(res.status, 200);
    // This window opened after the two caller=1 requests, so reading "2" first also shows that
    // earlier calls are not replayed.
    EXPECT_EQ((co_await next_message(stays)).at("caller"), "2");
    // The hub drops the closed socket asynchronously, hence the wait for the count to fall from 2
    // to 1.
    EXPECT_TRUE(co_await eventually([] { return ws_manager().active_connections.size() == 1; }));
  }());
}

TEST_F(PhoneInboundTest, TheLogLineCannotBeSplitByTheCaller) {
  vexo::test_support::LogCapture log;
  run_io([&]() -> net::awaitable<void> {
    // %0A is a newline and %E2%80%A8 is U+2028, a Unicode line separator. Both must be logged as
    // visible escapes, while the brackets stay as they are.
    const auto res = co_await request(
        "POST", "/api/phone/inbound?caller=Ann%0A%5Bfake%5D%E2%80%A8line&call_id=c1");
    EXPECT_EQ(res.status, 200);
  }());
  EXPECT_TRUE(log.contains(
      "info: [phone-inbound/POST] caller=Ann\\n[fake]\\u2028line call_id=c1 agent_id=null"))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace vexo::routers
