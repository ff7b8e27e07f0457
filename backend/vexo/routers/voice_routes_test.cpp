// The speech route against the fake ElevenLabs service of the fake cloud.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/routers/routers.h"
#include "testing/run_io.h"
#include "vexo/voice/tts.h"

namespace vexo::routers {
namespace {

namespace json = boost::json;

class SpeakRouteTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    config::set_child_variable("ELEVENLABS_BASE_URL", fake().remote_url() + "/v1");
    config::settings().ELEVENLABS_API_KEY = "xi-test-key";
    config::settings().AUDIO_DIR = dir_.path();
    voice::reset_elevenlabs_tts();
    app_.include(tts_router());
  }
  void TearDown() override {
    config::unset_child_variable("ELEVENLABS_BASE_URL");
    voice::reset_elevenlabs_tts();
    CloudTest::TearDown();
  }
  // On the one loop: the speech client keeps its connections there between requests.
  net::Response post(const json::value& body) {
    net::Request req;
    req.method = "POST";
    EXPECT_TRUE(net::parse_target("/api/tts/speak", req));
    req.body = json::serialize(body);
    req.headers.set("Content-Type", "application/json");
    return halvo::testing::run_io(app_.handle(req));
  }
  json::object speak(const json::value& body) {
    return json::parse(post(body).body).as_object();
  }
  json::value sent_settings() {
    const auto st = fake().admin("GET", "elevenlabs/state");
    return st.at("bodies").as_array().back().at("voice_settings");
  }
  halvo::testing::TempDir dir_{"vexo-speak"};
  net::App app_;
};

TEST_F(SpeakRouteTest, SpeaksWithThePresetOfTheEmotion) {
  fake().script({json::object{{"path", "/v1/text-to-speech/*"}, {"text", std::string(32000, 'x')}}});
  const auto a = speak(json::object{{"text", "Salut"}, {"emotion", "happy"}});
  EXPECT_EQ(a.at("success"), true);
  EXPECT_EQ(a.at("duration_ms"), 2000);
  EXPECT_EQ(a.at("audio_base64").as_string().size(), 42668u);
  EXPECT_FALSE(a.contains("audio_path"));
  // The scripted answer stands in for the service: the real one checks the body.
  const auto log = fake().log({{"path_prefix", "/v1/text-to-speech/"}});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::serialize(log[0].at("json")),
            R"({"text":"Salut","model_id":"eleven_multilingual_v2","voice_settings":{"stability":4E-1,"similarity_boost":7.5E-1,"style":3E-1,"use_speaker_boost":true}})");
  EXPECT_EQ(log[0].at("path"), "/v1/text-to-speech/XZYCMCKs0kk1lmAYcYpH");

  const auto b = speak(json::object{{"text", "Salut"}, {"emotion", "grumpy"}});
  EXPECT_EQ(b.at("success"), true);
  EXPECT_EQ(json::serialize(sent_settings()),
            R"({"stability":5E-1,"similarity_boost":7.5E-1,"style":0,"use_speaker_boost":true})");
}

TEST_F(SpeakRouteTest, FailuresAreAnswered200) {
  config::settings().ELEVENLABS_API_KEY = "xi-revoked";
  const auto refused = speak(json::object{{"text", "Salut"}});
  EXPECT_EQ(refused.at("success"), false);
  EXPECT_TRUE(refused.at("error").as_string().starts_with("ElevenLabs API error (401): "));

  config::settings().ELEVENLABS_API_KEY.clear();
  EXPECT_EQ(json::serialize(speak(json::object{{"text", "Salut"}})),
            R"({"success":false,"error":"not_configured"})");
  EXPECT_EQ(fake().log({{"path_prefix", "/v1/"}}).size(), 1u);  // only the refused one

  EXPECT_EQ(post(json::object{}).status, 422);
}

}  // namespace
}  // namespace vexo::routers
