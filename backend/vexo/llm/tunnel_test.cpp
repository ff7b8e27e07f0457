// The tunnel against the fake cloud's tunnel service, with a stand-in for the backend's own
// tool routes on the loop-back side, and every interval shortened.
#include "vexo/llm/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/server.h"
#include "vexo/config/settings.h"
#include "testing/stepped_time.h"
#include "testing/temp_dir.h"
#include "testing/fake_cloud_driver.h"

namespace vexo::llm {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using fake_cloud::FakeCloud;
using halvo::testing::run_io;

// The stub routes check this value and peer() puts it into the tunnel's local headers, so a tool
// answer other than the 401 text shows that the tunnel forwards those headers.
constexpr const char* kLocalToken = "local-launch-token";

// The loop-back routes as the tunnel sees them.
net::Router stub_tool_routes(bool& release_slow) {
  net::Router r("/api/tools");
  // Comparing optionals makes a missing header unequal to the token, so it is refused like a wrong
  // one. The handlers below copy this lambda because they outlive the function.
  auto authorised = [](const net::Request& req) {
    return req.header("X-Halvo-Zadaz-Token") == std::optional<std::string_view>(kLocalToken);
  };
  // The flag is captured by reference: a test flips the fixture's member while a handler is
  // already waiting on it, so the member must outlive every running handler.
  r.post("/run", [&release_slow, authorised](net::Request& req) -> net::awaitable<net::Response> {
    if (!authorised(req)) co_return net::Response::error(401, "Invalid or missing backend token");
    auto body = req.json().as_object();
    const std::string tool(body.at("tool_name").as_string());
    // Sends the received args back as text, which makes visible what the tunnel passed on: {"x":1}
    // comes back as echo:{"x":1}.
    if (tool == "echo") {
      co_return net::Response::json(
          json::object{{"result", "echo:" + json::serialize(body.at("args"))}});
    }
    // Polls in 10 ms sleeps instead of blocking, because the tunnel and this server share one loop
    // and other requests have to run while this one hangs.
    if (tool == "slow") {
      while (!release_slow) co_await net::sleep_for(10ms);
      co_return net::Response::json(json::object{{"result", "slow done"}});
    }
    // Status 200 with a body that is not JSON, so success by status alone is not enough for the
    // tunnel to take the result.
    if (tool == "nojson") co_return net::Response::text("oops");
    // The tunnel is expected to put "Error: " before this message, but to pass on the text of the
    // 404 below without a prefix.
    if (tool == "refused") co_return net::Response::error(403, "Path outside the sandbox");
    co_return net::Response::error(404, "Tool not available on this machine: " + tool);
  });
  r.get("/profile", [authorised](net::Request& req) -> net::awaitable<net::Response> {
    if (!authorised(req)) co_return net::Response::error(401, "Invalid or missing backend token");
    co_return net::Response::text(R"({"hostname":"stub"})", 200, "application/json");
  });
  r.post("/terminal", [authorised](net::Request& req) -> net::awaitable<net::Response> {
    if (!authorised(req)) co_return net::Response::error(401, "Invalid or missing backend token");
    // All three fields are read with at(), which throws when a key is missing. The tunnel
    // therefore has to send working_directory and timeout even if the request named neither, and
    // the reply shows which defaults it chose.
    auto body = req.json().as_object();
    co_return net::Response::json(
        json::object{{"result", "ran " + std::string(body.at("command").as_string()) + " in " +
                                    json::serialize(body.at("working_directory")) + " timeout " +
                                    json::serialize(body.at("timeout"))}});
  });
  return r;
}

// Runs the tunnel, the stub tool server and the test body on one loop. Nothing moves unless a
// helper drives that loop, so tests wait through admin() or eventually(). Timings, settings and
// the tunnel task are reached through free functions and outlive a single test, which is why the
// constructor sets them and the destructor stops the task and puts the timings back.
class TunnelTest : public ::testing::Test {
 protected:
  // The copy is taken before anything below shortens the timings, so the destructor can restore
  // them for the next test.
  TunnelTest() : saved_timings_(tunnel_timings()) {
    app_.include(stub_tool_routes(release_slow_));
    server_ = std::make_unique<net::Server>(net::io(), app_);
    // Port 0 lets the system pick a free port. The number returned goes into the settings and into
    // peer()'s base URL.
    local_port_ = server_->listen("127.0.0.1", 0);
    server_->start();

    // The cloud address gets an extra trailing slash, yet the tests look for the handshake under
    // exactly /ws/register, so the tunnel has to join the two without doubling the slash.
    config::install_settings(config::Settings::build(
        config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir_.path() / "data").string()},
                       {"ORBEK_TUNNEL_URL", cloud().tunnel_url() + "/"},
                       {"BACKEND_PORT", std::to_string(local_port_)}},
        dir_.path()));

    // A reference to the shared timings, not a copy: each assignment takes effect for the tunnel
    // directly.
    auto& t = tunnel_timings();
    t.initial_backoff = 50ms;
    t.max_backoff = 200ms;
    t.no_token_pause = 20ms;
    t.refused_pause = 100ms;
    t.token_timeout = 2s;
    t.connect_timeout = 5s;

    // The reset comes before the configuration and the token, so both belong to the fresh state.
    // Tests count on a service that sends nothing unasked: one expects exactly one pong, another
    // waits for a silent connection to go stale.
    cloud().reset();
    admin("POST", "tunnel/config", json::object{{"ping_interval_ms", 0}});
    token_ = cloud().session_token();
  }

  // The order matters. The tunnel stops first, then the slow handlers are let go and the loop runs
  // so that they can finish while release_slow_ still exists. The timings return only after the
  // task has had that time, and the server gets a last run of the loop to wind down.
  ~TunnelTest() override {
    stop_tunnel();
    release_slow_ = true;
    halvo::testing::run_io_for(200ms);
    tunnel_timings() = saved_timings_;
    server_->stop();
    halvo::testing::run_io_for(50ms);
  }

  static FakeCloud& cloud() { return FakeCloud::get(); }

  // Reads token_ on each call rather than once, so a test can replace the token at any time before
  // the tunnel asks for it.
  TokenSource token_source() {
    return [this]() -> net::awaitable<std::optional<std::string>> { co_return token_; };
  }

  // The fake session's token, a counted forced refresh, this test's tool routes.
  TunnelPeer peer() {
    TunnelPeer p;
    p.token = token_source();
    p.force_refresh = [this]() -> net::awaitable<void> {
      ++forced_refreshes_;
      co_return;
    };
    // A test that sets local_base_url_ before calling peer() sends the tool calls elsewhere, while
    // the cloud side stays the same.
    p.local_base_url = local_base_url_.empty() ? "http://127.0.0.1:" + std::to_string(local_port_)
                                               : local_base_url_;
    p.local_headers["X-Halvo-Zadaz-Token"] = kLocalToken;
    return p;
  }

  // One admin call; the loop (and so the tunnel) runs meanwhile.
  json::value admin(std::string method, std::string path, json::value body = nullptr) {
    return run_io(cloud().admin_async(std::move(method), std::move(path), std::move(body)));
  }

  json::object tunnel_state() { return admin("GET", "tunnel/state").as_object(); }
  json::array connections() { return tunnel_state().at("connections").as_array(); }
  json::array log(const std::string& path) { return cloud().log({{"path", path}}); }

  // Runs the loop until `pred` holds; false after `cap`.
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds cap = 30s) {
    // The predicate is checked before the clock, so a condition that already holds returns true
    // without a wait. Each round runs the loop for 10 ms; a plain thread sleep would stop the
    // tunnel as well and the condition could never come true.
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run_io([]() -> net::awaitable<void> { co_await net::sleep_for(10ms); }());
    }
    return true;
  }

  // The fake has seen `n` connections and the n-th is open.
  bool connection_open(std::size_t n) {
    // Connections count from 1, and the size check has to come first because at(n - 1) throws when
    // the connection does not exist yet.
    return eventually([&] {
      auto c = connections();
      return c.size() >= n && c.at(n - 1).at("open").as_bool();
    });
  }

  // The close record of connection `n` (1-based), once it has closed.
  json::value closed(std::size_t n) {
    // Stays null when the wait runs out, so callers tell a missing close from a real one by
    // is_null().
    json::value rec = nullptr;
    eventually([&] {
      auto c = connections();
      if (c.size() < n || c.at(n - 1).at("closed").is_null()) return false;
      rec = c.at(n - 1).at("closed");
      return true;
    });
    return rec;
  }

  // Sends a request and waits for its answer.
  json::value ask(const char* request) { return ask(json::parse(request).as_object()); }
  json::value ask(json::object request) {
    // Makes the service hold its reply until the tunnel has answered, for up to 20 s.
    // send_request() leaves the field out and so returns while the request is still being worked
    // on.
    request["wait_ms"] = 20000;
    return admin("POST", "tunnel/request", std::move(request)).at("answer");
  }
  void send_request(json::object request) { admin("POST", "tunnel/request", std::move(request)); }

  halvo::testing::TempDir dir_;
  net::App app_;
  std::unique_ptr<net::Server> server_;
  std::uint16_t local_port_ = 0;
  // Polled by the slow route. Once true it stays true for the rest of the test, so later slow
  // calls would return at once.
  bool release_slow_ = false;
  std::string token_;
  // Raised by peer()'s force_refresh only; a test that installs its own callback has to count for
  // itself.
  int forced_refreshes_ = 0;
  std::string local_base_url_;  // empty: the test's server
  TunnelTimings saved_timings_;
};

TEST_F(TunnelTest, PingIsAnsweredWithPong) {
  EXPECT_TRUE(ensure_tunnel_started(peer()));
  // The result tells whether this call started a task, so a second call while one runs gives false
  // and leaves the connection alone.
  EXPECT_FALSE(ensure_tunnel_started(peer()));  // already running
  ASSERT_TRUE(connection_open(1));
  admin("POST", "tunnel/send", json::object{{"message", json::object{{"type", "ping"}}}});
  EXPECT_TRUE(eventually([&] { return connections().at(0).at("pongs") == 1; }));
  // The whole list of received messages is compared, so any extra message from the client would
  // fail here too.
  EXPECT_EQ(connections().at(0).at("received"), json::parse(R"([{"type":"pong"}])"));

  auto status = to_json(tunnel_status());
  EXPECT_EQ(status.at("connected"), true);
  EXPECT_EQ(status.at("task_alive"), true);
  EXPECT_GT(status.at("last_connected").to_number<double>(), 0);
  EXPECT_EQ(status.at("consecutive_token_failures"), 0);
  // The handshake carried the database JWT.
  EXPECT_EQ(log("/ws/register").at(0).at("headers").at("authorization"),
            json::value("Bearer " + token_));
}

TEST_F(TunnelTest, RequestsAreAnsweredThroughTheLocalRoutes) {
  struct Case {
    const char* request;
    const char* chunk;
  };
  // Some rows cover defaults: missing args arrive as {}, a missing working directory as null, a
  // missing timeout as 60, and a request without a type counts as chat, which the tunnel does not
  // serve.
  const Case cases[] = {
      {R"({"type":"tool","tool_name":"nope","args":{}})",
       "Tool not available on this machine: nope"},
      {R"({"type":"tool","tool_name":"echo","args":{"x":1}})", R"(echo:{"x":1})"},
      {R"({"type":"tool","tool_name":"echo"})", "echo:{}"},
      {R"({"type":"tool","tool_name":"nojson"})",
       "Error: tool returned non-JSON response (HTTP 200)"},
      {R"({"type":"tool","tool_name":"refused"})", "Error: Path outside the sandbox"},
      {R"({"type":"profile"})", R"({"hostname":"stub"})"},
      {R"({"type":"terminal","command":"ls"})", "ran ls in null timeout 60"},
      {R"({"type":"terminal","command":"ls","working_directory":"/w","timeout":5})",
       "ran ls in \"/w\" timeout 5"},
      {R"({})", "Unknown type: chat"},
      {R"({"type":"weird"})", "Unknown type: weird"},
  };
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  for (const auto& c : cases) {
    auto answer = ask(c.request);
    // Without an answer the value is not an object and at() would throw; the assertion stops the
    // test with the request's text instead.
    ASSERT_TRUE(answer.is_object()) << c.request;
    EXPECT_EQ(answer.at("chunk"), c.chunk) << c.request;
    EXPECT_EQ(answer.at("done"), true) << c.request;
  }
}

TEST_F(TunnelTest, FailedLocalCallsBecomeResultTexts) {
  // A port on which no server is expected, so each local call fails at the connection and not with
  // an HTTP status. The rest of the message depends on the system, hence the check on the prefix
  // alone.
  local_base_url_ = "http://127.0.0.1:1";
  struct Case {
    const char* request;
    const char* prefix;
  };
  const Case cases[] = {
      {R"({"type":"tool","tool_name":"echo"})", "Error executing tool echo: "},
      {R"({"type":"profile"})", "Error fetching profile: "},
      {R"({"type":"terminal","command":"ls"})", "Error executing command: "},
  };
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  for (const auto& c : cases) {
    auto answer = ask(c.request);
    ASSERT_TRUE(answer.is_object()) << c.request;
    EXPECT_THAT(std::string(answer.at("chunk").as_string()), ::testing::StartsWith(c.prefix));
  }
  EXPECT_EQ(to_json(tunnel_status()).at("connected"), true);  // tool failures keep the connection
}

TEST_F(TunnelTest, ASlowRequestHoldsUpNoOther) {
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  // Sent without waiting for its answer, since the handler does not return before release_slow_ is
  // set. The request ids tell the two answers apart later.
  send_request(json::object{{"type", "tool"}, {"tool_name", "slow"}, {"request_id", "slow-1"}});
  auto fast = ask(json::object{{"type", "tool"}, {"tool_name", "echo"}, {"request_id", "fast-1"}});
  EXPECT_EQ(fast.at("chunk"), "echo:{}");
  // Released only after the fast answer has arrived, so the order of the answers below is fixed
  // and not a matter of timing.
  release_slow_ = true;
  json::array answers;
  EXPECT_TRUE(eventually([&] {
    answers = tunnel_state().at("answers").as_array();
    return answers.size() == 2;
  }));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("message").at("request_id"), "fast-1");
  EXPECT_EQ(answers[1].at("message"),
            json::parse(R"({"request_id":"slow-1","chunk":"slow done","done":true})"));
}

TEST_F(TunnelTest, RequestsBeyondTheBoundAreRefusedNotQueuedForEver) {
  // One request may run and none may wait, so a second one has nowhere to go. Both values have to
  // be set before the tunnel starts taking requests.
  tunnel_timings().max_concurrent_requests = 1;
  tunnel_timings().max_waiting_requests = 0;
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  send_request(json::object{{"type", "tool"}, {"tool_name", "slow"}});
  // The slow one holds the only slot: the next is refused at once.
  auto busy = ask(R"({"type":"tool","tool_name":"echo"})");
  EXPECT_EQ(busy.at("chunk"), kTunnelBusy);
  release_slow_ = true;
  // Two answers means the busy text and the slow result are both in, so the slot is free again and
  // the last request must succeed.
  EXPECT_TRUE(eventually([&] { return tunnel_state().at("answers").as_array().size() == 2; }));
  EXPECT_EQ(ask(R"({"type":"tool","tool_name":"echo"})").at("chunk"), "echo:{}");
}

TEST_F(TunnelTest, MessagesWithoutRequestIdAreIgnoredAndInvalidJsonReconnects) {
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  // tunnel/send passes the message on as it is, without a request_id, so the tunnel has nothing to
  // address an answer to.
  admin("POST", "tunnel/send",
        json::object{{"message", json::object{{"type", "tool"}, {"tool_name", "echo"}}}});
  // The profile answer shows that the connection survived the ignored message, and the count of
  // one shows that the message itself got no answer.
  EXPECT_EQ(ask(R"({"type":"profile"})").at("chunk"), R"({"hostname":"stub"})");
  EXPECT_EQ(tunnel_state().at("answers").as_array().size(), 1u);

  // Unlike a message without an id, text that does not parse ends the connection, and the tunnel
  // then opens a second one.
  admin("POST", "tunnel/send", json::object{{"message", "this is not json"}});
  EXPECT_FALSE(closed(1).is_null());
  EXPECT_TRUE(connection_open(2));
}

TEST_F(TunnelTest, SilentServerIsClosedAsStaleAndReconnected) {
  // The service sends nothing in this test, so 300 ms of silence is reached on the first
  // connection.
  tunnel_timings().stale_after = 300ms;
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  EXPECT_EQ(closed(1), json::parse(R"({"code":1000,"reason":"stale connection"})"));
  EXPECT_TRUE(connection_open(2));
  // The service sees the new connection a moment before the client records it as connected.
  EXPECT_TRUE(eventually([&] { return to_json(tunnel_status()).at("connected") == true; }));
}

TEST_F(TunnelTest, TwoHealthFailuresCloseAGhostConnection) {
  tunnel_timings().health_interval = 100ms;
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  // The service sees the connection open a moment before the client records it as connected.
  ASSERT_TRUE(eventually([&] { return to_json(tunnel_status()).at("connected") == true; }));
  // Kept to show at the end that failed attempts do not move the time of the last success.
  const double connected_at = to_json(tunnel_status()).at("last_connected").to_number<double>();
  // 503, 200, 503: the 200 in between starts the count again, so the connection stays.
  const json::object one_503{
      {"rules", json::array{json::object{{"path", "/health/me"}, {"status", 503}}}}};
  admin("POST", "script", one_503);
  // Waits for further checks before the next 503 is set up, so that a successful one can fall
  // between the two failures.
  EXPECT_TRUE(eventually([&] { return log("/health/me").size() >= 2; }));
  admin("POST", "script", one_503);
  EXPECT_TRUE(eventually([&] { return log("/health/me").size() >= 5; }));
  std::vector<std::int64_t> statuses;
  for (const auto& e : log("/health/me")) statuses.push_back(e.at("status").as_int64());
  // Both failures were really delivered, and the connection is still open: the failures have to
  // follow each other directly to close it.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 2);
  EXPECT_TRUE(connections().at(0).at("open").as_bool());

  // From now on the service refuses new connections and no longer sees this one.
  admin("POST", "script",
        json::object{{"rules", json::array{json::object{
                                   {"path", "/ws/register"}, {"status", 503}, {"times", 0}}}}});
  // Set after the rule that refuses new connections. The other way round, the tunnel could
  // reconnect in between and the check for connected being false would not hold.
  admin("POST", "tunnel/config", json::object{{"health", 503}});
  EXPECT_EQ(closed(1), json::parse(R"({"code":1000,"reason":"ghost connection"})"));

  auto health = log("/health/me");
  ASSERT_GE(health.size(), 2u);
  EXPECT_EQ(health.at(0).at("headers").at("authorization"), json::value("Bearer " + token_));

  // Not connected until a connection succeeds again; the task keeps trying.
  EXPECT_TRUE(eventually([&] { return log("/ws/register").size() >= 3; }));
  auto status = to_json(tunnel_status());
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(status.at("task_alive"), true);
  EXPECT_EQ(status.at("last_connected").to_number<double>(), connected_at);
}

TEST_F(TunnelTest, RefusedTokensForceRefreshesAndNeverConnect) {
  using Pauses = std::vector<std::chrono::steady_clock::duration>;
  // Default timings replace the fixture's short ones here. Time is stepped by hand, so the 15 s
  // pause costs no real waiting.
  const TunnelTimings usual;
  tunnel_timings().initial_backoff = usual.initial_backoff;
  tunnel_timings().max_backoff = usual.max_backoff;
  tunnel_timings().refused_pause = usual.refused_pause;
  // Takes over the tunnel's sleep function and so has to be in place before the task starts.
  halvo::testing::SteppedTime time(tunnel_timings().sleep);
  // The status is shared by the whole process and an earlier test may have connected, so the test
  // compares with this value instead of expecting zero.
  const auto connected_before = to_json(tunnel_status()).at("last_connected");
  token_ = "not-a-valid-token";
  ensure_tunnel_started(peer());
  // Each refusal forces one refresh before the task waits: the back-off after the first two,
  // the long pause after the third, then a new attempt at once and the back-off from its start.
  const Pauses waits = {1s, 2s, 15s, 1s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // A pending sleep means the task has finished its attempt and its refresh, so the counts below
    // are settled until the time is advanced.
    ASSERT_TRUE(eventually([&] { return !time.pending().empty(); })) << i;
    EXPECT_EQ(time.pending(), Pauses{waits[i]}) << i;
    EXPECT_EQ(forced_refreshes_, static_cast<int>(i + 1));
    EXPECT_EQ(log("/ws/register").size(), i + 1);
    time.advance(waits[i]);
  }
  // Stopped while the stepped clock still exists, because the task sleeps through it. The last
  // advance may have let one more attempt begin, so only the statuses are checked from here on,
  // not their number.
  stop_tunnel();
  for (const auto& h : log("/ws/register")) EXPECT_EQ(h.at("status"), 401);
  EXPECT_TRUE(connections().empty());
  const auto status = to_json(tunnel_status());
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(status.at("last_connected"), connected_before);
}

TEST_F(TunnelTest, MissingTokensForceARefreshAfterTen) {
  // The expected counts of 10 and 20 below rest on this default, so a changed default fails here
  // first.
  ASSERT_EQ(tunnel_timings().token_failures_before_refresh, 10);
  // Shared with the task, which may outlive this body by a turn after it is stopped.
  auto asked = std::make_shared<int>(0);
  auto asked_at_refresh = std::make_shared<std::vector<int>>();
  auto missing = peer();
  // Records how many tokens had been asked for when the refresh came, which is what shows the
  // threshold.
  missing.force_refresh = [asked, asked_at_refresh]() -> net::awaitable<void> {
    asked_at_refresh->push_back(*asked);
    co_return;
  };
  missing.token = [asked]() -> net::awaitable<std::optional<std::string>> {
    ++*asked;
    co_return std::nullopt;
  };
  const auto pause = tunnel_timings().no_token_pause;
  halvo::testing::SteppedTime time(tunnel_timings().sleep);
  ensure_tunnel_started(std::move(missing));
  // Each missing token is followed by the pause.
  while (asked_at_refresh->size() < 2 && *asked < 30) {
    // The loop's limit of 30 requests ends the test even if no refresh ever comes; the size check
    // after it then fails.
    ASSERT_TRUE(eventually([&] { return !time.pending().empty(); }));
    EXPECT_EQ(time.pending(), std::vector<std::chrono::steady_clock::duration>{pause});
    time.advance(pause);
  }
  stop_tunnel();
  // The tenth missing token in a row forces the refresh, and the count starts again.
  ASSERT_GE(asked_at_refresh->size(), 2u);
  EXPECT_EQ(asked_at_refresh->at(0), 10);
  // Had the count not started again, the second refresh would have come at 11 rather than 20.
  EXPECT_EQ(asked_at_refresh->at(1), 20);
  EXPECT_TRUE(log("/ws/register").empty());
}

TEST_F(TunnelTest, RestartReplacesTheTaskAndStopEndsIt) {
  ensure_tunnel_started(peer());
  ASSERT_TRUE(connection_open(1));
  restart_tunnel(peer());
  EXPECT_TRUE(connection_open(2));
  // The old connection has to be closed as well, or the service would hold two for the same
  // session.
  EXPECT_FALSE(closed(1).is_null());
  stop_tunnel();
  // closed() also runs the loop, which gives the stopped task the turns it needs to close its
  // connection. The status is read only after that.
  EXPECT_FALSE(closed(2).is_null());
  auto status = to_json(tunnel_status());
  EXPECT_EQ(status.at("task_alive"), false);
  EXPECT_EQ(status.at("connected"), false);
  // True again, since stopping leaves no task behind, and the third connection shows that a stop
  // is not final.
  EXPECT_TRUE(ensure_tunnel_started(peer()));
  EXPECT_TRUE(connection_open(3));
}

}  // namespace
}  // namespace vexo::llm
