#include "vexo/automation/cdp_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "testing/run_io.h"
#include "testing/stepped_time.h"

namespace va = vexo::automation;
namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::SteppedTime;

namespace {

// A connection over two pipes and the browser's side of them, speaking the same framing.
struct PipePair {
  std::shared_ptr<va::CdpConnection> conn;
  std::unique_ptr<va::CdpTransport> peer;
  net::SleepFn sleep;

  PipePair() {
    int to_peer[2], from_peer[2];
    EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC | O_NONBLOCK), 0);
    EXPECT_EQ(::pipe2(from_peer, O_CLOEXEC | O_NONBLOCK), 0);
    auto ex = net::io().get_executor();
    va::CdpConnection::Options o;
    o.sleep = [this](std::chrono::steady_clock::duration d) { return net::sleep_for(sleep, d); };
    conn = va::CdpConnection::open(ex, va::pipe_transport(ex, from_peer[0], to_peer[1]), o);
    peer = va::pipe_transport(ex, to_peer[0], from_peer[1]);
  }
  ~PipePair() {
    conn->close();
    peer->close();
    halvo::testing::run_io_for(std::chrono::milliseconds(2));
  }
  net::awaitable<json::object> request() {
    auto m = co_await peer->read();
    if (!m) throw std::runtime_error("closed");
    co_return json::parse(*m).as_object();
  }
  net::awaitable<void> say(std::string text) { co_await peer->write(std::move(text)); }
};

// Starts a call in the background; its outcome lands in `out` ("ok:<result>" or "err:<what>").
void start(std::shared_ptr<va::CdpConnection> c, std::string method, std::string& out,
           std::string session = {}) {
  boost::asio::co_spawn(
      net::io(),
      [](std::shared_ptr<va::CdpConnection> c, std::string method, std::string session,
         std::string* out) -> net::awaitable<void> {
        try {
          va::CdpConnection::Command cmd;
          cmd.method = method;
          cmd.session_id = session;
          auto r = co_await c->call(std::move(cmd));
          *out = "ok:" + json::serialize(r);
        } catch (const std::exception& e) {
          *out = std::string("err:") + e.what();
        }
      }(c, std::move(method), std::move(session), &out),
      boost::asio::detached);
}

}  // namespace

TEST(CdpConnection, RepliesReachTheirCallersByIdWhateverTheOrderAndEventsGoToSubscribers) {
  PipePair p;
  SteppedTime time(p.sleep);  // time stands still: nothing times out here
  std::vector<std::string> events;
  p.conn->subscribe([&](const va::CdpEvent& e) { events.push_back(e.method + "@" + e.session_id); });
  std::string a, b, c;
  run_io([&]() -> net::awaitable<void> {
    start(p.conn, "Browser.getVersion", a);
    start(p.conn, "Target.getTargets", b);
    start(p.conn, "Runtime.evaluate", c, "S1");
    std::vector<json::object> reqs;
    for (int i = 0; i < 3; ++i) reqs.push_back(co_await p.request());
    EXPECT_EQ(reqs[0].at("id").as_int64(), 1);
    EXPECT_EQ(reqs[1].at("id").as_int64(), 2);
    EXPECT_EQ(reqs[2].at("id").as_int64(), 3);
    EXPECT_FALSE(reqs[0].contains("params"));  // an empty map is not sent
    EXPECT_EQ(reqs[2].at("sessionId").as_string(), "S1");
    // An event before any reply, a reply nobody waits for, then the replies in reverse.
    co_await p.say(R"({"method":"Target.targetCreated","params":{"x":1},"sessionId":"S9"})");
    co_await p.say(R"({"id":77,"result":{"stray":true}})");
    co_await p.say(R"({"id":3,"result":{"n":3}})");
    co_await p.say(R"({"id":2,"result":{"n":2}})");
    co_await p.say(R"({"id":1})");
    co_await halvo::testing::eventually([&] { return !a.empty() && !b.empty() && !c.empty(); });
  }());
  EXPECT_EQ(a, "ok:{}");
  EXPECT_EQ(b, R"(ok:{"n":2})");
  EXPECT_EQ(c, R"(ok:{"n":3})");
  EXPECT_EQ(events, std::vector<std::string>{"Target.targetCreated@S9"});
  EXPECT_EQ(p.conn->pending(), 0u);
}

TEST(CdpConnection, ErrorsSilenceCloseAndOversizedMessages) {
  struct Case {
    const char* name;
    std::string answer;    // what the browser says to the first command ("" = nothing)
    bool close_peer;       // then the browser goes away
    bool wait_30s;         // then 30 s pass
    std::string expected;  // outcome of the command
    bool still_open;
  };
  const std::string huge(11u << 20, 'x');
  const std::vector<Case> cases = {
      {"error with a message",
       R"({"id":1,"error":{"code":-32001,"message":"Session with given id not found."}})", false,
       false, "err:CDP error: Session with given id not found.", true},
      {"error without a message", R"({"id":1,"error":{"code":-32000}})", false, false,
       R"(err:CDP error: {"code":-32000})", true},
      {"silence", "", false, true, "err:No reply to Page.navigate within 30s", true},
      {"closed pipe", "", true, false, "err:CDP connection closed", false},
      {"11 MiB without an end", huge, false, false, "err:CDP connection closed", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PipePair p;
    SteppedTime time(p.sleep);
    std::string out;
    auto scenario = [&]() -> net::awaitable<std::string> {
      start(p.conn, "Page.navigate", out);
      co_await p.request();
      if (!k.answer.empty()) {
        // The oversized one is sent raw, never terminated, as a runaway browser would.
        co_await p.peer->write(k.answer);
      }
      if (k.close_peer) p.peer->close();
      if (!k.wait_30s) {
        co_await halvo::testing::eventually([&] { return !out.empty(); });
      } else {
        while (out.empty()) co_await net::sleep_for(p.sleep, std::chrono::seconds(1));
        EXPECT_GE(time.begun().size(), 1u);
      }
      co_return out;
    };
    // Stepped time moves on whenever a sleep waits, so only the silent case runs under it.
    const auto result = k.wait_30s ? time.run(scenario()) : run_io(scenario());
    EXPECT_EQ(result, k.expected);
    EXPECT_EQ(p.conn->is_open(), k.still_open);
    EXPECT_EQ(p.conn->pending(), 0u);
    // A closed connection refuses further commands at once.
    if (!k.still_open) {
      std::string later;
      run_io([&]() -> net::awaitable<void> {
        start(p.conn, "Browser.getVersion", later);
        co_await halvo::testing::eventually([&] { return !later.empty(); });
      }());
      EXPECT_EQ(later, "err:CDP connection closed");
    }
  }
}

TEST(CdpConnection, AClosedConnectionFailsEveryPendingCommandAndACancelledCallLeavesNoEntry) {
  PipePair p;
  SteppedTime time(p.sleep);
  std::string a, b;
  run_io([&]() -> net::awaitable<void> {
    start(p.conn, "A.one", a);
    start(p.conn, "A.two", b);
    co_await p.request();
    co_await p.request();
    EXPECT_EQ(p.conn->pending(), 2u);
    p.conn->close();
    co_await halvo::testing::eventually([&] { return !a.empty() && !b.empty(); });
  }());
  EXPECT_EQ(a, "err:CDP connection closed");
  EXPECT_EQ(b, "err:CDP connection closed");

  PipePair q;
  SteppedTime time2(q.sleep);
  run_io([&]() -> net::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto call = q.conn->send("Slow.one");
    // The caller gives up first (its own deadline): its entry goes with it.
    auto r = co_await (std::move(call) || net::sleep_for(std::chrono::milliseconds(5)));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(q.conn->pending(), 0u);
    co_await q.request();
    co_await q.say(R"({"id":1,"result":{}})");  // a late reply is dropped
    co_await net::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(q.conn->is_open());
  }());
}

TEST(CdpConnection, EachCommandFailsAtItsOwnDeadlineWhateverTheOrderTheyWereSent) {
  PipePair p;
  SteppedTime time(p.sleep);
  std::string slow, quick, answered;
  std::chrono::steady_clock::time_point slow_at, quick_at, answered_at;
  const auto t0 = net::steady_now();
  // Each outcome with the (stepped) time at which it came.
  const auto issue = [&](std::string method, std::chrono::seconds timeout, std::string& out,
                         std::chrono::steady_clock::time_point& at) {
    boost::asio::co_spawn(
        net::io(),
        [](std::shared_ptr<va::CdpConnection> c, std::string method, std::chrono::seconds timeout,
           std::string* out, std::chrono::steady_clock::time_point* at) -> net::awaitable<void> {
          try {
            va::CdpConnection::Command cmd;
            cmd.method = method;
            cmd.timeout = timeout;
            co_await c->call(std::move(cmd));
            *out = "ok";
          } catch (const std::exception& e) {
            *out = std::string("err:") + e.what();
          }
          *at = net::steady_now();
        }(p.conn, std::move(method), timeout, &out, &at),
        boost::asio::detached);
  };
  // All three sent and one answered while time stands still; then time moves by hand.
  run_io([&]() -> net::awaitable<void> {
    issue("Slow.one", std::chrono::seconds(30), slow, slow_at);
    co_await p.request();
    // A shorter deadline than the one being watched, and a command answered in time.
    issue("Quick.one", std::chrono::seconds(5), quick, quick_at);
    co_await p.request();
    issue("Answered.one", std::chrono::seconds(2), answered, answered_at);
    co_await p.request();
    co_await p.say(R"({"id":3,"result":{}})");
    co_await halvo::testing::eventually([&] { return !answered.empty(); });
  }());
  time.advance(std::chrono::seconds(4));
  halvo::testing::run_io_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(quick.empty());
  time.advance(std::chrono::seconds(1));
  EXPECT_TRUE(halvo::testing::run_io_until([&] { return !quick.empty(); }));
  EXPECT_TRUE(slow.empty());
  time.advance(std::chrono::seconds(25));
  EXPECT_TRUE(halvo::testing::run_io_until([&] { return !slow.empty(); }));
  const auto secs = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at - t0).count();
  };
  EXPECT_EQ(answered, "ok");
  EXPECT_EQ(secs(answered_at), 0);
  EXPECT_EQ(quick, "err:No reply to Quick.one within 5s");
  EXPECT_EQ(secs(quick_at), 5);
  EXPECT_EQ(slow, "err:No reply to Slow.one within 30s");
  EXPECT_EQ(secs(slow_at), 30);
  EXPECT_EQ(p.conn->pending(), 0u);
  EXPECT_TRUE(p.conn->is_open());
}

TEST(CdpConnection, OnTheLoopsOwnTimerASilentCommandFailsAfterItsTimeOut) {
  int to_peer[2], from_peer[2];
  ASSERT_EQ(::pipe2(to_peer, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(from_peer, O_CLOEXEC | O_NONBLOCK), 0);
  auto ex = net::io().get_executor();
  auto conn = va::CdpConnection::open(ex, va::pipe_transport(ex, from_peer[0], to_peer[1]), {});
  auto peer = va::pipe_transport(ex, to_peer[0], from_peer[1]);
  std::string out;
  std::chrono::steady_clock::duration took{};
  run_io([&]() -> net::awaitable<void> {
    const auto t0 = std::chrono::steady_clock::now();
    va::CdpConnection::Command cmd;
    cmd.method = "Page.navigate";
    cmd.timeout = std::chrono::milliseconds(30);
    try {
      co_await conn->call(std::move(cmd));
      out = "ok";
    } catch (const std::exception& e) {
      out = e.what();
    }
    took = std::chrono::steady_clock::now() - t0;
  }());
  EXPECT_EQ(out, "No reply to Page.navigate within 0s");
  EXPECT_GE(took, std::chrono::milliseconds(30));
  EXPECT_EQ(conn->pending(), 0u);
  conn->close();
  peer->close();
  halvo::testing::run_io_for(std::chrono::milliseconds(2));
}
