// The JSON-RPC core against a scripted peer on an in-memory transport.
#include "vexo/jsonrpc/jsonrpc.h"

#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/notice.h"
#include "testing/run_io.h"

namespace vexo::jsonrpc {
namespace {

namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using namespace std::chrono_literals;

// What the peer says (pushed by the test) and what we wrote (read by the test).
struct Wire {
  std::deque<std::optional<std::string>> incoming;  // nullopt: the end of the stream
  std::vector<json::value> written;
  // Bound to the same loop the fixture starts the peer on, so a message is picked up when the test
  // runs that loop.
  net::Notice arrived{net::io().get_executor()};
  void say(std::string body) {
    incoming.emplace_back(std::move(body));
    arrived.fire();
  }
  void hang_up() {
    incoming.emplace_back(std::nullopt);
    arrived.fire();
  }
};

// Both ends share the `Wire`, so the test can still inspect it while the peer owns the transport.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  // The queue is checked before waiting and again after each wake, so messages queued before the
  // read began are returned at once and in order.
  net::awaitable<std::optional<std::string>> read() override {
    while (w_->incoming.empty()) co_await w_->arrived.wait();
    auto m = std::move(w_->incoming.front());
    w_->incoming.pop_front();
    co_return m;
  }
  net::awaitable<bool> write(std::string body) override {
    // `parse` throws on invalid JSON, so whatever lands in `written` was well formed.
    w_->written.push_back(json::parse(body));
    co_return true;
  }
  // The end goes behind messages already queued; those are read first.
  void close() override { w_->hang_up(); }

 private:
  std::shared_ptr<Wire> w_;
};

// The outcome of one request, as a text.
net::awaitable<void> ask_task(std::shared_ptr<Peer> p, std::string m, std::chrono::milliseconds t,
                              std::shared_ptr<std::optional<std::string>> out) {
  // The three exception types a request documents become text, which lets a test compare a success
  // and a failure in the same way. The outcome is shared because the detached task and the test
  // both hold it.
  try {
    json::value params = json::object{{"k", 1}};
    auto r = co_await p->request(m, std::move(params), t);
    *out = "result " + json::serialize(r);
  } catch (const RpcError& e) {
    *out = "rpc " + std::to_string(e.code()) + " " + e.what();
  } catch (const Timeout&) {
    *out = "timeout";
  } catch (const PeerGone& e) {
    *out = std::string("gone ") + e.what();
  }
}

// The default notification handler captures `this`, so a fixture must stay where it was built and
// outlive the peer's reading.
struct Fixture {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::vector<std::pair<std::string, json::value>> notes;
  std::shared_ptr<Peer> peer;
  explicit Fixture(Handlers h = {}) {
    if (!h.notification) {
      h.notification = [this](std::string_view m, const json::value& p) { notes.emplace_back(std::string(m), p); };
    }
    // Both texts differ from the defaults in `Options`, so an expectation that names them shows
    // that the given options were used.
    peer = std::make_shared<Peer>(std::make_unique<MemoryTransport>(wire), std::move(h),
                                  Options{.default_error = "LSP error", .gone = "language server exited"});
    peer->start(net::io().get_executor());
  }
  // Starts a request and lets it be written.
  std::shared_ptr<std::optional<std::string>> ask(std::string method, std::chrono::milliseconds timeout = 10s) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    boost::asio::co_spawn(net::io(), ask_task(peer, std::move(method), timeout, outcome), boost::asio::detached);
    const auto before = wire->written.size();
    // The second condition is for a request that fails before writing, as after a hang-up; waiting
    // for a write alone would then run out the 5 s.
    EXPECT_TRUE(run_io_until([&] { return wire->written.size() > before || outcome->has_value(); }, 5s));
    return outcome;
  }
  std::string settle(const std::shared_ptr<std::optional<std::string>>& o) {
    EXPECT_TRUE(run_io_until([&] { return o->has_value(); }, 10s));
    return o->value_or("(none)");
  }
};

TEST(JsonRpc, AnswersMatchTheirRequestsById) {
  Fixture f;
  auto a = f.ask("first");
  auto b = f.ask("second");
  ASSERT_EQ(f.wire->written.size(), 2u);
  EXPECT_EQ(json::serialize(f.wire->written[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"first","params":{"k":1}})");
  // Ids follow the order of the calls, and the scripted answers rely on that by naming them
  // literally.
  EXPECT_EQ(f.wire->written[1].at("id"), 2);
  // Answered out of order; the second with null, which is a result too.
  f.wire->say(R"({"jsonrpc":"2.0","id":2,"result":null})");
  f.wire->say(R"({"jsonrpc":"2.0","id":1,"result":{"x":[1]}})");
  EXPECT_EQ(f.settle(b), "result null");
  EXPECT_EQ(f.settle(a), R"(result {"x":[1]})");

  // The ids go on from the two requests above, one for each turn of the loop, so a row added or
  // moved needs its id changed to fit. The rows cover a full error, one without a message, and one
  // that is no object.
  const struct {
    const char* answer;
    const char* outcome;
  } errors[] = {
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad params"}})", "rpc -32602 bad params"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000}})", "rpc -32000 LSP error"},
      {R"({"jsonrpc":"2.0","id":5,"error":"weird"})", "rpc -32603 LSP error"},
  };
  for (const auto& c : errors) {
    auto o = f.ask("fails");
    f.wire->say(c.answer);
    EXPECT_EQ(f.settle(o), c.outcome) << c.answer;
  }
  // An error answer must remove its entry just as a result does.
  EXPECT_EQ(f.peer->pending(), 0u);
}

// The requests' time-outs share one timer: a short one asked after a long one still ends on
// time, and the long one goes on waiting for its answer.
TEST(JsonRpc, EachRequestEndsAtItsOwnTimeOut) {
  Fixture f;
  auto slow = f.ask("slow", 10s);
  // Moves the shared timer from 10 s forward to 30 ms. The 60 ms request after it leaves the timer
  // alone and relies on the sweep at 30 ms to set it again.
  auto quick = f.ask("quick", 30ms);
  auto later = f.ask("later", 60ms);
  EXPECT_EQ(f.settle(quick), "timeout");
  EXPECT_EQ(f.settle(later), "timeout");
  EXPECT_FALSE(slow->has_value());
  // Only the slow request is left: the sweeps removed the other two and passed over this one.
  EXPECT_EQ(f.peer->pending(), 1u);
  f.wire->say(R"({"jsonrpc":"2.0","id":1,"result":"done"})");
  EXPECT_EQ(f.settle(slow), R"(result "done")");
}

TEST(JsonRpc, ALateAnswerIsDroppedAndNonsenseIsSkipped) {
  Fixture f;
  auto o = f.ask("slow", 30ms);
  EXPECT_EQ(f.settle(o), "timeout");
  EXPECT_EQ(f.peer->pending(), 0u);
  // The four messages up to id 99 must have no effect. The loop reads in order, so once the
  // notification after them has arrived, they have been passed over without ending it.
  f.wire->say(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
  f.wire->say("{not json");
  f.wire->say("[1,2]");
  f.wire->say(R"({"jsonrpc":"2.0","id":99,"result":"for nobody"})");
  f.wire->say(R"({"jsonrpc":"2.0","method":"note","params":{"n":1}})");
  ASSERT_TRUE(run_io_until([&] { return !f.notes.empty(); }, 5s));
  EXPECT_EQ(f.notes[0].first, "note");
  EXPECT_EQ(f.notes[0].second, (json::object{{"n", 1}}));
  auto next = f.ask("next");
  // The id that timed out is not used again, so its late answer could not be taken for the answer
  // to this request.
  EXPECT_EQ(f.wire->written.back().at("id"), 2);
  f.wire->say(R"({"jsonrpc":"2.0","id":2,"result":7})");
  EXPECT_EQ(f.settle(next), "result 7");
}

TEST(JsonRpc, ThePeersRequestsAreAnswered) {
  Handlers h;
  // Covers a plain result, an error with data and an error without; the expected replies show that
  // `data` appears only in the second.
  h.request = [](std::string method, json::value params) -> net::awaitable<json::value> {
    if (method == "echo") co_return params;
    if (method == "refuse") throw RpcError(-32001, "refused", json::object{{"why", "test"}});
    throw RpcError(kMethodNotFound, "Method not found: " + method);
  };
  Fixture f(std::move(h));
  f.wire->say(R"({"jsonrpc":"2.0","id":"a","method":"echo","params":[1]})");
  f.wire->say(R"({"jsonrpc":"2.0","id":7,"method":"refuse"})");
  f.wire->say(R"({"jsonrpc":"2.0","id":8,"method":"other","params":{}})");
  ASSERT_TRUE(run_io_until([&] { return f.wire->written.size() == 3; }, 5s));
  std::vector<std::string> replies;
  for (const auto& w : f.wire->written) replies.push_back(json::serialize(w));
  // Each request is answered in a coroutine of its own, so the order of the replies is not
  // promised. In the sorted list the string id comes first, as a quote sorts before a digit.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":"a","result":[1]})",
                         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"refused","data":{"why":"test"}}})",
                         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: other"}})",
                     }));

  // Without a handler every request is refused as unknown.
  Fixture bare;
  bare.wire->say(R"({"jsonrpc":"2.0","id":1,"method":"x"})");
  ASSERT_TRUE(run_io_until([&] { return bare.wire->written.size() == 1; }, 5s));
  EXPECT_EQ(bare.wire->written[0].at("error").at("code"), kMethodNotFound);
}

TEST(JsonRpc, TheEndOfTheStreamFailsWaitingAndLaterRequestsAtOnce) {
  Fixture f;
  auto a = f.ask("a");
  auto b = f.ask("b");
  f.wire->hang_up();
  EXPECT_EQ(f.settle(a), "gone language server exited");
  EXPECT_EQ(f.settle(b), "gone language server exited");
  EXPECT_TRUE(f.peer->ended());
  const auto written = f.wire->written.size();
  // Nothing is written for this one; the outcome alone ends the wait in `ask`, and the write count
  // below confirms it.
  auto c = f.ask("c");
  EXPECT_EQ(f.settle(c), "gone language server exited");
  EXPECT_EQ(f.wire->written.size(), written);
  // A notification has no answer to fail, so the ended stream shows as false and not as an
  // exception.
  EXPECT_FALSE(run_io(f.peer->notify("n", json::object{})));
}

}  // namespace
}  // namespace vexo::jsonrpc
