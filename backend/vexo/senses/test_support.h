// Shared by the senses tests: a window on the event hub that records what is broadcast, short
// intervals, the fake cloud's dictation streams, and waiting on the loop.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/runtime.h"
#include "net/websocket.h"
#include "testing/run_io.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/fake_cloud_driver.h"
#include "vexo/senses/recap_timings.h"

namespace vexo::senses::test_support {

namespace json = boost::json;
using namespace std::chrono_literals;

// A connected window that keeps every broadcast message.
class Recorder final : public net::WebSocket {
 public:
  std::vector<json::object> messages;

  net::awaitable<std::optional<net::WsMessage>> read() override { co_return std::nullopt; }
  net::awaitable<bool> send_text(std::string text) override {
    co_return post_text(std::move(text));
  }
  net::awaitable<bool> send_binary(std::string) override { co_return true; }
  bool post_text(std::string text) override {
    messages.push_back(json::parse(text).as_object());
    return true;
  }
  net::awaitable<void> close(int, std::string) override { co_return; }
  bool is_open() const override { return true; }
  std::optional<int> close_code() const override { return std::nullopt; }
  std::string close_reason() const override { return {}; }
  std::size_t queued() const override { return 0; }

  // (state, detail) of the recap_stream_health messages of `channel`, in order.
  std::vector<std::pair<std::string, std::string>> health(const std::string& channel) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : messages) {
      if (m.at("type") != "recap_stream_health" || m.at("channel") != channel) continue;
      out.emplace_back(std::string(m.at("state").as_string()),
                       std::string(m.at("detail").as_string()));
    }
    return out;
  }
  std::vector<json::object> of_type(std::string_view type) const {
    std::vector<json::object> out;
    for (const auto& m : messages)
      if (m.at("type").as_string() == type) out.push_back(m);
    return out;
  }
  bool has_health(const std::string& channel, const std::string& state,
                  std::string_view detail_prefix) const {
    for (const auto& [s, d] : health(channel))
      if (s == state && d.starts_with(detail_prefix)) return true;
    return false;
  }
};

using halvo::testing::eventually;

inline net::awaitable<void> pause_for(std::chrono::milliseconds d) { co_await net::sleep_for(d); }

// A test against the fake cloud with a recording window on the hub and every interval of the
// streams fifty times shorter (jitter drawn as 0).
class RecapTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    saved_ = recap_timings();
    auto& t = recap_timings();
    t.scale(0.02);
    t.uniform = [] { return 0.0; };
    recorder = std::make_shared<Recorder>();
    ws_manager().active_connections = {recorder};
  }
  void TearDown() override {
    // Background tasks of the test wind down before the next test changes anything.
    llm::fake_cloud::run(pause_for(50ms));
    ws_manager().active_connections.clear();
    recap_timings() = saved_;
    CloudTest::TearDown();
  }

  // Signed in as the fake's user with a personal account; its id.
  std::string signed_in() {
    sign_in();
    return llm::fake_cloud::seed_personal_account(fake());
  }
  void dictation_script(json::array steps) {
    fake().admin("POST", "dictation/script", json::object{{"steps", std::move(steps)}});
  }
  json::array streams() {
    return fake().admin("GET", "dictation/streams?frames=1").as_object().at("streams").as_array();
  }

  std::shared_ptr<Recorder> recorder;

 private:
  RecapTimings saved_;
};

// Monotonic time of the streams that moves only when the test advances it: replaces
// net::clock().now_steady and the streams' sleeps (recap_timings().sleep) while it lives. A
// sleeper wakes when an advance reaches its deadline; cancelling its task ends it as a real
// sleep ends.
class SteppedTime {
 public:
  using steady = std::chrono::steady_clock;

  SteppedTime() : saved_now_(net::clock().now_steady), saved_sleep_(recap_timings().sleep) {
    net::clock().now_steady = [s = state_] { return s->now; };
    recap_timings().sleep = [s = state_](steady::duration d) { return sleep(s, d); };
  }
  ~SteppedTime() {
    net::clock().now_steady = saved_now_;
    recap_timings().sleep = saved_sleep_;
  }
  SteppedTime(const SteppedTime&) = delete;
  SteppedTime& operator=(const SteppedTime&) = delete;

  // Moves time on by `d`, waking (in deadline order) every sleeper whose deadline it reaches.
  void advance(steady::duration d) {
    state_->now += d;
    auto due = state_->sleepers;
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    for (const auto& z : due) {
      if (z->deadline > state_->now) break;
      z->woken = true;
      z->timer.cancel();
    }
  }
  // What is left of each pending sleep, shortest first.
  std::vector<steady::duration> pending() const {
    std::vector<steady::duration> out;
    for (const auto& z : state_->sleepers)
      if (!z->woken) out.push_back(z->deadline - state_->now);
    std::sort(out.begin(), out.end());
    return out;
  }
  // How many sleeps have begun so far.
  std::size_t sleeps() const { return state_->begun; }

 private:
  struct Sleeper {
    steady::time_point deadline;
    boost::asio::steady_timer timer;
    bool woken = false;
  };
  struct State {
    steady::time_point now = steady::now();
    std::vector<std::shared_ptr<Sleeper>> sleepers;
    std::size_t begun = 0;
  };

  static net::awaitable<void> sleep(std::shared_ptr<State> s, steady::duration d) {
    ++s->begun;
    if (d <= steady::duration::zero()) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto z = std::make_shared<Sleeper>(
        Sleeper{s->now + d, boost::asio::steady_timer(executor, steady::time_point::max())});
    s->sleepers.push_back(z);
    boost::system::error_code ec;
    co_await z->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::erase(s->sleepers, z);
    if (!z->woken) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::function<steady::time_point()> saved_now_;
  std::function<net::awaitable<void>(steady::duration)> saved_sleep_;
};

}  // namespace vexo::senses::test_support
