// The dictation relay against the fake cloud's dictation socket.
#include "vexo/senses/dictation_relay.h"

#include <gmock/gmock.h>
#include <openssl/sha.h>

#include "vexo/senses/test_support.h"

namespace vexo::senses {
namespace {

using namespace test_support;
using llm::fake_cloud::run;
using Health = std::vector<std::pair<std::string, std::string>>;
using steady = std::chrono::steady_clock;
using Durations = std::vector<steady::duration>;

constexpr const char* kRelayRecap = "33333333-3333-4333-8333-333333333333";

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string pcm(std::size_t n, char fill) { return std::string(n, fill); }

class RelayTest : public RecapTest {
 protected:
  std::shared_ptr<DictationRelay> relay(const std::string& source = "me",
                                        std::optional<std::string> language = {}) {
    return DictationRelay::create(source, "[Recap WS/test]", std::string(kRelayRecap),
                                  std::move(language));
  }
  // (text, is_final, source, recap_id) of every transcription_update so far.
  std::vector<std::tuple<std::string, bool, std::string, std::string>> transcripts() {
    std::vector<std::tuple<std::string, bool, std::string, std::string>> out;
    for (const auto& m : recorder->of_type("transcription_update")) {
      out.emplace_back(
          std::string(m.at("text").as_string()), m.at("is_final").as_bool(),
          std::string(m.at("source").as_string()),
          m.at("recap_id").is_null() ? "null" : std::string(m.at("recap_id").as_string()));
    }
    return out;
  }
};

TEST_F(RelayTest, SignedOutConnectFailsAfterOneHealthMessageWithoutTryingTheCloud) {
  auto r = relay();
  EXPECT_FALSE(run(r->connect()));
  EXPECT_EQ(recorder->health("mic"), (Health{{"failed", "initial connect failed"}}));
  EXPECT_TRUE(fake().log({{"path_prefix", "/api/v1/voice"}}).empty());
  // Pushes after a failed connect do nothing; close is harmless.
  run(r->push_audio(pcm(4, 1)));
  run(r->close());
  EXPECT_TRUE(streams().empty());
}

TEST_F(RelayTest, ForwardsFramesUnchangedAndBroadcastsOnlyWellFormedTranscripts) {
  const std::string org = signed_in();
  const std::string inner_text = R"({"type":"text","buffer":"x","status":"recognized_user_input"})";
  json::array junk = {
      json::object{{"raw", "not json"}},
      json::object{{"raw", json::array{1, 2}}},
      json::object{{"raw", "5"}},
      json::object{
          {"raw", json::object{{"type", "application"},
                               {"data", json::object{{"type", "text"}, {"buffer", "x"}}}}}},
      json::object{{"raw", json::object{{"type", "session"}, {"data", inner_text}}}},
      json::object{{"raw", json::object{{"type", "application"}, {"data", "[1]"}}}},
      json::object{{"raw", json::object{{"type", "application"},
                                        {"data", R"({"type":"audio","buffer":"x"})"}}}},
      json::object{{"buffer", ""}, {"status", "recognized_user_input"}},
      json::object{{"buffer", "said"}, {"status", "stop"}},
  };
  json::array steps = {
      json::object{{"after_frames", 1}, {"buffer", "bon"}, {"status", "interim_user_input"}}};
  for (auto& j : junk) steps.push_back(j);
  steps.push_back(json::object{{"after_frames", 2}, {"buffer", "bonjour"}});
  steps.push_back(json::object{{"after_text", R"({"type":"end_of_speech"})"}, {"buffer", "fin"}});
  dictation_script(std::move(steps));

  auto r = relay("other", "EN");
  const std::string a = pcm(5760, 'a'), b = pcm(960, 'b');
  run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await r->connect());
    co_await r->push_audio(a);
    co_await r->push_audio(pcm(5, 'x'));  // odd: dropped
    co_await r->push_audio("");           // empty: dropped
    co_await r->push_audio(b);
    co_await r->push_control("");
    co_await r->push_control(R"({"type":"end_of_speech"})");
    EXPECT_TRUE(co_await eventually([&] { return transcripts().size() >= 3; }));
    co_await r->close();
  }());
  using T = std::tuple<std::string, bool, std::string, std::string>;
  EXPECT_EQ(transcripts(), (std::vector<T>{{"bon", false, "other", kRelayRecap},
                                           {"bonjour", true, "other", kRelayRecap},
                                           {"fin", true, "other", kRelayRecap}}));
  EXPECT_EQ(recorder->health("system"), (Health{{"ok", ""}}));

  const auto s = streams();
  ASSERT_EQ(s.size(), 1u);
  const auto& st = s[0].as_object();
  EXPECT_EQ(st.at("org"), org);
  EXPECT_EQ(st.at("user"), std::string(llm::fake_cloud::kUser));
  EXPECT_EQ(st.at("language"), std::string("en"));
  EXPECT_EQ(st.at("audio_sha256"), sha256_hex(a + b));
  const auto& frames = st.at("frames").as_array();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].at("bytes").as_int64(), 5760);
  EXPECT_EQ(frames[1].at("bytes").as_int64(), 960);
  EXPECT_EQ(frames[2].at("text"), std::string(R"({"type":"end_of_speech"})"));
  run(eventually([&] { return !streams()[0].at("closed").is_null(); }));
  EXPECT_EQ(streams()[0].at("closed").at("code").as_int64(), 1000);
}

TEST_F(RelayTest, ReconnectsAfterTheCloudEndsTheSocketAndReportsEachStep) {
  struct Case {
    const char* name;
    json::object end;
    const char* detail;
  } cases[] = {
      {"dropped", {{"after_frames", 1}, {"action", "drop"}}, "upstream closed code=1006 reason=-"},
      {"closed with a code",
       {{"after_frames", 1}, {"action", "close"}, {"code", 4000}, {"reason", "bye"}},
       "upstream closed code=4000 reason=bye"},
      {"closed normally",
       {{"after_frames", 1}, {"action", "close"}, {"code", 1000}},
       "upstream closed code=None reason=-"},
  };
  signed_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().admin("POST", "dictation/script", json::object{{"steps", json::array{c.end}}});
    recorder->messages.clear();
    auto r = relay();
    const std::string after = pcm(64, 'z');
    run([&]() -> net::awaitable<void> {
      EXPECT_TRUE(co_await r->connect());
      co_await r->push_audio(pcm(32, 'y'));
      EXPECT_TRUE(
          co_await eventually([&] { return recorder->has_health("mic", "ok", "reconnected"); }));
      co_await r->push_audio(after);
      EXPECT_TRUE(co_await eventually([&] {
        auto s = streams();
        return s.size() >= 2 && s.back().at("audio_bytes").as_int64() == 64;
      }));
      co_await r->close();
    }());
    EXPECT_EQ(recorder->health("mic"), (Health{{"ok", ""},
                                               {"reconnecting", c.detail},
                                               {"reconnecting", "attempt 1 in 0.01s"},
                                               {"ok", "reconnected"}}));
    EXPECT_EQ(streams().back().at("audio_sha256"), sha256_hex(after));
    fake().reset();
    signed_in();
  }
}

TEST_F(RelayTest, FailedAttemptsBackOffAlongTheTableUntilOneSucceeds) {
  signed_in();
  dictation_script({json::object{{"after_frames", 1}, {"action", "drop"}}});
  auto r = relay();
  run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await r->connect());
    // The next three handshakes are refused.
    fake().script({json::object{
        {"path", "/api/v1/voice/dictation/*"}, {"times", 3}, {"status", 503}, {"body", "busy"}}});
    co_await r->push_audio(pcm(2, 1));
    EXPECT_TRUE(
        co_await eventually([&] { return recorder->has_health("mic", "ok", "reconnected"); }));
    co_await r->close();
  }());
  EXPECT_EQ(recorder->health("mic"), (Health{{"ok", ""},
                                             {"reconnecting", "upstream closed code=1006 reason=-"},
                                             {"reconnecting", "attempt 1 in 0.01s"},
                                             {"reconnecting", "attempt 2 in 0.02s"},
                                             {"reconnecting", "attempt 3 in 0.04s"},
                                             {"reconnecting", "attempt 4 in 0.08s"},
                                             {"ok", "reconnected"}}));
  EXPECT_EQ(streams().size(), 2u);
}

TEST_F(RelayTest, WatchdogActsOnlyWhileAudioFlowsWithoutTranscripts) {
  signed_in();
  SteppedTime time;
  auto r = relay();
  const auto idle = recap_timings().inbound_idle_limit;
  const auto period = recap_timings().watchdog_period;
  // Time moves on by `d` and whatever it woke has gone back to sleep.
  auto step = [&](steady::duration d) -> net::awaitable<void> {
    const auto n = time.sleeps();
    time.advance(d);
    EXPECT_TRUE(co_await eventually([&] { return time.sleeps() > n; }));
  };
  run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await r->connect());
    // No audio sent yet: a silent cloud is no reason to reconnect.
    for (auto passed = 0ms; passed < idle * 2; passed += period) co_await step(period);
    EXPECT_EQ(recorder->health("mic"), (Health{{"ok", ""}}));
    // Audio flows, just before every tick, and nothing comes back.
    for (auto passed = 0ms; passed < idle * 3 && !recorder->has_health("mic", "ok", "reconnected");
         passed += period) {
      time.advance(period - 1ms);
      co_await r->push_audio(pcm(960, 3));
      co_await step(1ms);
    }
    co_await r->close();
  }());
  const auto h = recorder->health("mic");
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h[1].first, "reconnecting");
  EXPECT_THAT(h[1].second, ::testing::MatchesRegex("inbound idle [0-9]+s"));
  EXPECT_EQ(h[2].second, "upstream closed code=1011 reason=inbound idle");
  const auto first = streams().at(0).at("closed").as_object();
  EXPECT_EQ(first.at("code").as_int64(), 1011);
  EXPECT_EQ(first.at("reason"), std::string("inbound idle"));
}

TEST_F(RelayTest, CloseDuringALongBackOffReturnsAfterTheStopWaitAndTriesNoMore) {
  signed_in();
  SteppedTime time;
  auto& t = recap_timings();
  for (auto& d : t.reconnect_backoff) d = 10s;
  t.watchdog_period = 3'600'000ms;
  dictation_script({json::object{{"after_frames", 1}, {"action", "drop"}}});
  auto r = relay();
  run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await r->connect());
    co_await r->push_audio(pcm(2, 1));
    EXPECT_TRUE(co_await eventually(
        [&] { return recorder->has_health("mic", "reconnecting", "attempt 1 in 10.00s"); }));
    EXPECT_EQ(time.pending(), (Durations{10s, t.watchdog_period}));
    // Close returns with the back-off not waited out: its sleep has ended, time has not moved.
    co_await r->close();
    EXPECT_EQ(time.pending(), Durations{});
    time.advance(60s);
  }());
  EXPECT_EQ(streams().size(), 1u);
  EXPECT_EQ(recorder->health("mic").size(), 3u);  // ok, upstream closed, attempt 1
}

TEST_F(RelayTest, ACloudThatStopsAnsweringPingsIsGivenUpAndReplaced) {
  signed_in();
  auto& t = recap_timings();
  t.ping_interval = 50ms;
  t.pong_timeout = 150ms;
  dictation_script({json::object{{"after_frames", 1}, {"action", "pause"}}});
  auto r = relay();
  run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await r->connect());
    co_await r->push_audio(pcm(2, 1));
    EXPECT_TRUE(
        co_await eventually([&] { return recorder->has_health("mic", "ok", "reconnected"); }));
    co_await r->close();
  }());
  EXPECT_EQ(
      recorder->health("mic").at(1),
      (std::pair<std::string, std::string>{"reconnecting", "upstream closed code=1006 reason=-"}));
  EXPECT_EQ(streams().size(), 2u);
}

}  // namespace
}  // namespace vexo::senses
