// The pure parts of the relay: the reconnection delays and the dictation socket address.
#include <gtest/gtest.h>

#include "vexo/senses/dictation_relay.h"
#include "vexo/senses/recap_timings.h"

namespace vexo::senses {
namespace {

// Each row fixes the jitter draw `u`, so the delay is exact: the table entry for the failure count
// plus `u` times half a second. With 2 failures and 0.5 that is 2.0 + 0.25 = 2.25 s. Counts beyond
// the table stay on its last entry, 30 s, and -1 is treated like 0.
TEST(ReconnectDelay, BackOffTableWithJitter) {
  const RecapTimings t;
  struct Case {
    int failures;
    double u;
    double seconds;
  } cases[] = {
      {0, 0.0, 0.5},       {0, 0.999, 0.9995}, {1, 0.0, 1.0},    {1, 1.0, 1.5},  {2, 0.0, 2.0},
      {2, 0.5, 2.25},      {3, 0.0, 4.0},      {4, 0.0, 8.0},    {5, 0.0, 16.0}, {6, 0.0, 30.0},
      {6, 0.999, 30.4995}, {7, 0.0, 30.0},     {40, 0.5, 30.25}, {-1, 0.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures) + " u " + std::to_string(c.u));
    EXPECT_NEAR(reconnect_delay(t, c.failures, c.u).count(), c.seconds, 1e-9);
  }
}

TEST(ReconnectDelay, ScaledTimingsScaleEveryInterval) {
  RecapTimings t;
  // Scaling works in place and adds up over calls: 500 ms becomes 5 ms here, and the second call
  // below starts from those 5 ms.
  t.scale(0.01);
  EXPECT_EQ(t.reconnect_backoff.front(), Millis(5));
  EXPECT_EQ(t.reconnect_backoff.back(), Millis(300));
  EXPECT_EQ(t.stall_threshold, Millis(50));
  EXPECT_EQ(t.system_connect_delay, Millis(6));
  EXPECT_EQ(t.pong_timeout, Millis(300));
  t.scale(0.0001);  // never below a millisecond
  EXPECT_EQ(t.reconnect_backoff.front(), Millis(1));
}

TEST(DictationUrl, AddressTable) {
  const char* org = "22222222-2222-4222-8222-222222222222";
  const char* user = "11111111-1111-4111-8111-111111111111";
  // Both a missing and an empty language end up as "fr" after this tail. Other values are
  // lower-cased and percent-encoded, so "fr&x=1" stays a single parameter value and cannot add a
  // second one to the query.
  const std::string tail = std::string("/voice/dictation/") + org + "/" + user + "?language=";
  struct Case {
    const char* base;
    std::optional<std::string> language;
    std::string want;
  } cases[] = {
      {"https://cloud.example/api/v1/", std::nullopt, "wss://cloud.example/api/v1" + tail + "fr"},
      {"https://cloud.example/api/v1//", std::string(""),
       "wss://cloud.example/api/v1" + tail + "fr"},
      {"http://127.0.0.1:9/api/v1", std::string("EN"), "ws://127.0.0.1:9/api/v1" + tail + "en"},
      {"http://h", std::string("pt-BR"), "ws://h" + tail + "pt-br"},
      {"http://h", std::string("fr&x=1"), "ws://h" + tail + "fr%26x%3D1"},
      // Only the lower-case schemes are turned into WebSocket ones.
      {"HTTPS://cloud.example", std::nullopt, "HTTPS://cloud.example" + tail + "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(dictation_ws_url(c.base, org, user, c.language), c.want);
  }
}

}  // namespace
}  // namespace vexo::senses
