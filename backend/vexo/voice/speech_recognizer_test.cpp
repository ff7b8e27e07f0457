// The speech service's WebSocket recogniser, through the live transcription, against the fake
// speech service of the fake cloud.
#include "vexo/voice/speech_recognizer.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/fake_cloud_driver.h"
#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/voice/transcription_manager.h"

namespace vexo::voice {
namespace {

namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using namespace std::chrono_literals;

// Runs a real TranscriptionManager and recogniser against the fake service, with stepped time in
// place of real sleeping. lines_ collects what the callback delivers, marked as interim or final.
class ServiceRecognizerTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Saved before anything is changed: the timings are global, and TearDown puts them back for
    // the tests that follow.
    saved_ = transcription_timings();
    transcription_timings().recognizer = nullptr;
    time_.emplace(transcription_timings().sleep);
    // Keeps the port of the fake cloud, the text after the last colon of its URL, and sends the
    // recogniser there instead of to a region's host.
    config::set_child_variable(
        "AZURE_SPEECH_ENDPOINT",
        "ws://127.0.0.2:" + fake().remote_url().substr(fake().remote_url().rfind(':') + 1) +
            "/speech/recognition/conversation/cognitiveservices/v1");
    config::settings().AZURE_SPEECH_KEY = "azure-test-key";
    // No OpenAI key, so a failed recogniser shows up as mode "none" and not as a switch to the
    // fallback.
    config::settings().OPENAI_API_KEY.clear();
    manager_.set_callback([this](const std::string& t, auto, bool f) {
      lines_.push_back((f ? "final:" : "interim:") + t);
    });
  }
  void TearDown() override {
    // The manager is deactivated first, while the fake service and the stepped time it relies on
    // still exist.
    run_io(manager_.deactivate());
    time_.reset();
    transcription_timings() = saved_;
    config::unset_child_variable("AZURE_SPEECH_ENDPOINT");
    CloudTest::TearDown();
  }
  void script(json::array steps) { fake().admin("POST", "speech/script", json::object{{"steps", steps}}); }
  json::array streams() { return fake().admin("GET", "speech/streams").at("streams").as_array(); }
  // Five chunks of 6400 bytes are 32000 bytes, one second of 16 kHz 16-bit mono.
  void push_seconds(int n) {
    for (int i = 0; i < n * 5; ++i) manager_.push_audio(std::string(6400, '\x03'));
  }

  TranscriptionTimings saved_;
  std::optional<halvo::testing::SteppedTime> time_;
  TranscriptionManager manager_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceRecognizerTest, HypothesesAndPhrasesBecomeLines) {
  // Both thresholds lie below the 32000 bytes pushed, so one second of audio brings the interim
  // and then the final line.
  script({json::object{{"after_bytes", 3000}, {"hypothesis", "bon"}},
          json::object{{"after_bytes", 9000}, {"phrase", "Bonjour."}}});
  ASSERT_TRUE(run_io(manager_.activate()));
  EXPECT_EQ(manager_.mode(), "azure");
  push_seconds(1);
  ASSERT_TRUE(run_io_until([&] { return lines_.size() == 2; })) << lines_.size();
  EXPECT_EQ(lines_, (std::vector<std::string>{"interim:bon", "final:Bonjour."}));
  const auto s = streams();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("auth"), "key");
  EXPECT_EQ(s[0].at("query").at("language"), "fr-FR");
  EXPECT_EQ(s[0].at("query").at("format"), "simple");
  const auto& got = s[0].at("received").as_array();
  // Checks the order a connection needs: configuration, context, and only then audio.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].at("path"), "speech.config");
  EXPECT_EQ(got[1].at("path"), "speech.context");
  EXPECT_EQ(got[2].at("path"), "audio");
  EXPECT_TRUE(s[0].at("closed").is_null());
}

TEST_F(ServiceRecognizerTest, ARecycledConnectionIsReopened) {
  // One script for each connection: the first closes normally with 1000, the second answers on the
  // reopened one.
  script({json::object{{"after_bytes", 1000}, {"action", "close"}, {"code", 1000}}});
  script({json::object{{"after_bytes", 1000}, {"phrase", "Encore là."}}});
  ASSERT_TRUE(run_io(manager_.activate()));
  push_seconds(1);
  // Waits until read_loop sits in its first delay; advancing the time earlier would miss that
  // sleep.
  ASSERT_TRUE(run_io_until([&] { return !time_->pending().empty(); }));
  EXPECT_EQ(time_->pending().front(), 1s);
  // No socket exists at this point, so the audio stays in the queue and is what triggers the
  // second script's phrase after reopening.
  push_seconds(1);  // buffered meanwhile
  time_->advance(1s);
  ASSERT_TRUE(run_io_until([&] { return lines_.size() == 1; }));
  EXPECT_EQ(lines_[0], "final:Encore là.");
  EXPECT_EQ(streams().size(), 2u);
  EXPECT_TRUE(manager_.is_active());
}

TEST_F(ServiceRecognizerTest, AnErrorCloseOrARefusedKeyStopsTheEngine) {
  // 1011 is neither 1000 nor 1001, so read_loop reports a cancellation instead of reopening.
  script({json::object{{"after_bytes", 1000}, {"action", "close"}, {"code", 1011}, {"reason", "internal"}}});
  ASSERT_TRUE(run_io(manager_.activate()));
  push_seconds(1);
  ASSERT_TRUE(run_io_until([&] { return manager_.mode() == "none"; }));
  EXPECT_FALSE(manager_.is_active());

  // The second half covers the other way to fail: the handshake is refused during start(), so
  // activation itself returns false.
  config::settings().AZURE_SPEECH_KEY = "wrong-key";
  EXPECT_FALSE(run_io(manager_.activate()));
  EXPECT_EQ(manager_.mode(), "none");
}

// Checks the fake itself, since the tests above prove the message order and the WAV header only if
// the fake insists on them.
TEST_F(ServiceRecognizerTest, TheFakeRefusesWhatTheServiceRefuses) {
  // Audio before speech.config, and a first audio message without its WAV header: 1007.
  auto raw = [&](std::vector<net::WsMessage> messages) {
    // Sends the messages over a bare connection, reads until the service closes it and returns the
    // close code, or 0 if there was none. URL and messages are parameters, so the coroutine frame
    // owns them.
    return run_io([](std::string url, std::vector<net::WsMessage> messages) -> net::awaitable<int> {
      net::WsConnectOptions o;
      o.headers.set("Ocp-Apim-Subscription-Key", "azure-test-key");
      auto ws = co_await net::ws_connect(std::move(url), std::move(o));
      for (auto& m : messages) {
        if (m.binary)
          co_await ws->send_binary(std::move(m.data));
        else
          co_await ws->send_text(std::move(m.data));
      }
      while (co_await ws->read()) {
      }
      co_return ws->close_code().value_or(0);
    }(config::child_environment().get("AZURE_SPEECH_ENDPOINT").value(), std::move(messages)));
  };
  auto audio = [](std::string data) {
    const std::string head = "Path: audio\r\nX-RequestId: r1\r\n";
    // The header is 30 bytes long, so the two length bytes are 0 and 30; a zero high byte is right
    // only while it stays below 256.
    std::string m{static_cast<char>(0), static_cast<char>(head.size())};
    return net::WsMessage{true, m + head + data};
  };
  const net::WsMessage config{false, "Path: speech.config\r\nX-RequestId: r1\r\n\r\n{}"};
  // The data starts like a WAV file, so the missing configuration is what gets refused; the next
  // case sends the configuration but no WAV header.
  EXPECT_EQ(raw({audio("RIFFxxxx")}), 1007);
  EXPECT_EQ(raw({config, audio(std::string(100, 'x'))}), 1007);
}

}  // namespace
}  // namespace vexo::voice
