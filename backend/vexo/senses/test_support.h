// Shared by the senses tests: a window on the event hub that records what is broadcast, short
// intervals, the fake cloud's dictation streams, and waiting on the loop.
#pragma once

#include <gtest/gtest.h>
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
#include "testing/stepped_time.h"
#include "testing/window_recorder.h"
#include "vexo/hub/connection_manager.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/senses/recap_timings.h"

namespace vexo::senses::test_support {

namespace json = boost::json;
using namespace std::chrono_literals;

// A connected window that keeps every broadcast message.
class Recorder final : public halvo::testing::WindowRecorder {
 public:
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
    // No test waits for a connection attempt's time-out: shortened, it only cut attempts short
    // on a loaded machine.
    t.connect_timeout = saved_.connect_timeout;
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
// net::clock().now_steady and the streams' sleeps (recap_timings().sleep) while it lives.
class SteppedTime : public halvo::testing::SteppedTime {
 public:
  SteppedTime() : halvo::testing::SteppedTime(recap_timings().sleep) {}
};

}  // namespace vexo::senses::test_support
