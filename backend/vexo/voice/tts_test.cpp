// The speech client against the fake ElevenLabs service of the fake cloud: direct with the
// user's key, through the edge proxy without it, and the service's refusals.
#include "vexo/voice/tts.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/fake_cloud_driver.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud.h"
#include "vexo/voice/audio_files.h"

namespace vexo::voice {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using halvo::testing::run_io;

// Each test gets the fake cloud, a key of its own and an audio folder inside a temporary
// directory. The speech client is process-wide, so it is forgotten on both sides of a test: none
// made under one test's settings is left for the next.
class TtsTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // The trailing slash is there to be stripped: the paths checked below have a single slash
    // after `/v1`.
    config::set_child_variable("ELEVENLABS_BASE_URL", fake().remote_url() + "/v1/");
    config::settings().ELEVENLABS_API_KEY = "xi-test-key";
    // Nothing in this fixture creates the `audio` folder, so the first stored speech has to, and a
    // test without one may find it absent.
    config::settings().AUDIO_DIR = audio_.path() / "audio";
    reset_elevenlabs_tts();
  }
  void TearDown() override {
    config::unset_child_variable("ELEVENLABS_BASE_URL");
    reset_elevenlabs_tts();
    CloudTest::TearDown();
  }
  // Requests the fake logged under a path prefix. Direct requests arrive under `/v1/` and proxied
  // ones under `/proxy/`, so the prefix also tells which way a request went.
  json::array calls(const std::string& prefix) {
    return fake().log({{"path_prefix", prefix}});
  }
  json::object state() { return fake().admin("GET", "elevenlabs/state").as_object(); }
  halvo::testing::TempDir audio_{"vexo-tts"};
};

// Checks one speech from end to end: the JSON sent, the path and headers logged, then the result
// and its file on disk.
TEST_F(TtsTest, SpeechIsAnMp3StoredWithItsSizeAsDuration) {
  auto options = options_for_emotion("happy");
  const auto r = run_io(get_elevenlabs_tts().generate_speech("Salut", options));
  ASSERT_TRUE(r.success) << r.error;
  const auto st = state();
  const auto& body = st.at("bodies").as_array().at(0).as_object();
  EXPECT_EQ(body.at("text"), "Salut");
  EXPECT_EQ(body.at("model_id"), "eleven_multilingual_v2");
  // Boost.JSON writes doubles in exponent form, so the happy preset's 0.4 and 0.3 read 4E-1 and
  // 3E-1. Comparing the serialized text also pins the order of the keys.
  EXPECT_EQ(json::serialize(body.at("voice_settings")),
            R"({"stability":4E-1,"similarity_boost":7.5E-1,"style":3E-1,"use_speaker_boost":true})");
  const auto log = calls("/v1/text-to-speech/");
  ASSERT_EQ(log.size(), 1u);
  // The options carry no voice, so the id in the path is the one from the setting
  // ELEVENLABS_VOICE_ID.
  EXPECT_EQ(log[0].at("path"), "/v1/text-to-speech/XZYCMCKs0kk1lmAYcYpH");
  EXPECT_EQ(llm::fake_cloud::header_of(log[0], "accept"), "audio/mpeg");
  // A real MP3 (an ID3 tag or a frame sync), stored under an unguessable name.
  ASSERT_GT(r.audio.size(), 1000u);
  // The cast matters where `char` is signed: the byte 0xFF would be -1 there and never equal 255.
  // The size check above makes index 0 valid.
  EXPECT_TRUE(r.audio.starts_with("ID3") || static_cast<unsigned char>(r.audio[0]) == 0xFF);
  // Integer division, so a size that is no multiple of 16 rounds down to the whole millisecond.
  EXPECT_EQ(r.duration_ms, static_cast<std::int64_t>(r.audio.size() / 16));
  EXPECT_EQ(halvo::testing::read_file(r.audio_path), r.audio);
  const auto name = r.audio_path.filename().string();
  EXPECT_TRUE(name.starts_with("speech_")) << name;
  // The time and the digits change at every run, so only the length is compared: 7 for `speech_`,
  // 15 for the time, 1 for the underscore, 8 digits and 4 for the extension make 35.
  EXPECT_EQ(name.size(), std::string("speech_20261216_101500_3fa9c2d1.mp3").size()) << name;
  EXPECT_EQ(r.audio_path.parent_path(), config::settings().AUDIO_DIR);
}

// The last two cases, an unknown emotion and an empty one, must land on the neutral values;
// similarity and speaker boost keep their defaults whatever the emotion.
TEST_F(TtsTest, PresetsByEmotion) {
  struct Case {
    const char* emotion;
    double stability, style;
  };
  for (const Case c : {Case{"happy", 0.4, 0.3}, Case{"excited", 0.3, 0.5}, Case{"sad", 0.6, 0.2},
                       Case{"calm", 0.7, 0.1}, Case{"serious", 0.8, 0.1},
                       Case{"neutral", 0.5, 0.0}, Case{"furious", 0.5, 0.0}, Case{"", 0.5, 0.0}}) {
    const auto o = options_for_emotion(c.emotion);
    EXPECT_DOUBLE_EQ(o.stability, c.stability) << c.emotion;
    EXPECT_DOUBLE_EQ(o.style, c.style) << c.emotion;
    EXPECT_DOUBLE_EQ(o.similarity_boost, 0.75);
    EXPECT_TRUE(o.use_speaker_boost);
  }
}

TEST_F(TtsTest, DurationIsTheSizeOver16) {
  // The scripted body is no MP3, yet the call succeeds: the duration comes from the byte count
  // alone, 32000 / 16 = 2000 ms.
  fake().script({json::object{{"path", "/v1/text-to-speech/*"}, {"text", std::string(32000, 'x')}}});
  const auto r = run_io(get_elevenlabs_tts().generate_speech("Salut"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.duration_ms, 2000);
  // Base64 turns each group of 3 bytes, the last one padded, into 4 characters: 32000 bytes make
  // 10667 groups, hence 42668.
  EXPECT_EQ(r.audio_base64.size(), 42668u);
}

// Walks through a wrong key, a long error body, an unknown voice and a setting out of range; each
// must come back as a result and leave no file behind.
TEST_F(TtsTest, RefusalsAreResultsWithTheirFirst200Characters) {
  config::settings().ELEVENLABS_API_KEY = "xi-wrong";
  const auto r = run_io(get_elevenlabs_tts().generate_speech("Salut"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            R"(ElevenLabs API error (401): {"detail":{"status":"invalid_api_key","message":"Invalid API key"}})");
  // A long body: exactly 200 characters of it, a multi-byte character counted once.
  config::settings().ELEVENLABS_API_KEY = "xi-test-key";
  // The first letter takes two bytes in UTF-8, so the body is 302 bytes but 301 characters. The
  // 200 characters kept are that letter and 199 of the others, 201 bytes in all; a cut by bytes
  // would give one fewer.
  const std::string body = "é" + std::string(300, 'e');
  fake().script({json::object{{"path", "/v1/text-to-speech/*"}, {"status", 500}, {"text", body}}});
  const auto long_one = run_io(get_elevenlabs_tts().generate_speech("Salut"));
  EXPECT_EQ(long_one.error, "ElevenLabs API error (500): é" + std::string(199, 'e'));
  // Unknown voice, settings out of range.
  SpeechOptions bad;
  bad.voice_id = "nobody";
  EXPECT_TRUE(run_io(get_elevenlabs_tts().generate_speech("Salut", bad))
                  .error.starts_with("ElevenLabs API error (404): "));
  // Back to the defaults, so that the unknown voice does not hide the refusal of the stability.
  bad = {};
  // The client passes the value on unchecked; the 422 is the service's answer.
  bad.stability = 1.5;
  EXPECT_TRUE(run_io(get_elevenlabs_tts().generate_speech("Salut", bad))
                  .error.starts_with("ElevenLabs API error (422): "));
  // No refusal may store anything, whether the folder was never made or is there and empty.
  const auto dir = config::settings().AUDIO_DIR;
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

// With neither a key nor a sign-in, the three calls each fail in their own way: an error result,
// an empty list and an exception.
TEST_F(TtsTest, NotConfiguredSendsNothing) {
  config::settings().ELEVENLABS_API_KEY.clear();
  auto& tts = get_elevenlabs_tts();
  EXPECT_FALSE(tts.is_configured());
  const auto r = run_io(tts.generate_speech("Salut"));
  EXPECT_EQ(r.error, "ElevenLabs API key not configured. Set ELEVENLABS_API_KEY in settings.");
  EXPECT_TRUE(run_io(tts.get_available_voices()).empty());
  // Turns the exception into a string that can be compared; a call that throws nothing gives an
  // empty one and fails the check. The captures live in the lambda object, which therefore has to
  // outlast the coroutine; `run_io` completes it within the test.
  auto streamed = [&]() -> net::awaitable<std::string> {
    try {
      SpeechSink sink = [](std::string_view) -> net::awaitable<bool> { co_return true; };
      std::string text = "Salut";
      SpeechOptions options;
      co_await tts.stream_speech(std::move(text), std::move(options), std::move(sink));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(run_io(streamed()), "ElevenLabs API key not configured");
  // Both prefixes are looked at, so neither a direct nor a proxied request can slip by.
  EXPECT_TRUE(calls("/v1/").empty());
  EXPECT_TRUE(calls("/proxy/").empty());
}

// The key from the set-up is still in the settings here, so its absence from the proxied request
// shows that it was left out, not that there was none.
TEST_F(TtsTest, ThroughTheEdgeProxyTheUsersKeyStaysHome) {
  sign_in();
  auto& tts = get_elevenlabs_tts();
  EXPECT_TRUE(tts.is_configured());
  const auto r = run_io(tts.generate_speech("Bonjour"));
  ASSERT_TRUE(r.success) << r.error;
  const auto log = calls("/proxy/elevenlabs/");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("path"), "/proxy/elevenlabs/v1/text-to-speech/XZYCMCKs0kk1lmAYcYpH");
  EXPECT_EQ(llm::fake_cloud::header_of(log[0], "xi-api-key"), "");
  // What identifies the user to the proxy is the sign-in token.
  EXPECT_NE(llm::fake_cloud::header_of(log[0], "x-supabase-token"), "");
  // Signed in without a key of one's own: configured all the same.
  config::settings().ELEVENLABS_API_KEY.clear();
  EXPECT_EQ(run_io(tts.get_available_voices()).size(), 2u);
}

TEST_F(TtsTest, StreamedSpeechComesInPiecesOfAtMost4096Bytes) {
  auto& tts = get_elevenlabs_tts();
  std::vector<std::string> pieces;
  // A `string_view` owns nothing, so each piece is copied before the sink returns.
  SpeechSink keep = [&](std::string_view p) -> net::awaitable<bool> {
    pieces.emplace_back(p);
    co_return true;
  };
  run_io(tts.stream_speech("Bonjour, je suis votre assistante, et je parle assez longtemps.", {},
                           keep));
  ASSERT_GE(pieces.size(), 4u);
  std::string whole;
  for (const auto& p : pieces) {
    EXPECT_FALSE(p.empty());
    EXPECT_LE(p.size(), 4096u);
    whole += p;
  }
  const auto again = run_io(tts.generate_speech("Bonjour, je suis votre assistante, et je parle assez longtemps."));
  // The fake gives the same audio for the same text, so equality shows that no piece was lost,
  // repeated or put out of order.
  EXPECT_EQ(whole, again.audio);

  // Catches `std::exception` because both a refusal by the service and a broken transfer pass
  // through here.
  auto failure = [&](std::string text) -> net::awaitable<std::string> {
    try {
      SpeechSink sink = [](std::string_view) -> net::awaitable<bool> { co_return true; };
      SpeechOptions options;
      co_await tts.stream_speech(std::move(text), std::move(options), std::move(sink));
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  };
  fake().script({json::object{{"path", "/v1/text-to-speech/*"}, {"status", 429}, {"text", "busy \xff"}}});
  // The byte 0xFF can't occur in UTF-8; it must come out as the replacement character U+FFFD,
  // bytes EF BF BD, so that the message stays valid text.
  EXPECT_EQ(run_io(failure("Salut")), "ElevenLabs stream error (429): busy \xEF\xBF\xBD");
  // A transfer broken midway must throw instead of passing for a complete speech. The wording is
  // left open; only a non-empty message is asked for.
  fake().admin("POST", "elevenlabs/config", json::object{{"drop_after", 2}});
  EXPECT_NE(run_io(failure("Salut")), "");
}

// An HTTP error and a successful answer that isn't JSON must both end in an empty list, with
// nothing thrown.
TEST_F(TtsTest, VoicesAreMappedAndFailuresListNone) {
  auto& tts = get_elevenlabs_tts();
  const auto voices = run_io(tts.get_available_voices());
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(json::serialize(voices[0].to_json()),
            R"({"id":"XZYCMCKs0kk1lmAYcYpH","name":"Léa","description":"warm, French","preview_url":"https://example.test/lea.mp3"})");
  EXPECT_EQ(voices[1].description, "");
  const auto log = calls("/v1/voices");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(llm::fake_cloud::header_of(log[0], "xi-api-key"), "xi-test-key");
  fake().script({json::object{{"path", "/v1/voices"}, {"status", 500}, {"text", "down"}}});
  EXPECT_TRUE(run_io(tts.get_available_voices()).empty());
  fake().script({json::object{{"path", "/v1/voices"}, {"text", "not json"}}});
  EXPECT_TRUE(run_io(tts.get_available_voices()).empty());
}

TEST(AudioFileNames, TimeAndEightHexDigits) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{10} +
                 std::chrono::minutes{15};
  const auto a = audio_file_name("speech", "mp3", true, t);
  const auto b = audio_file_name("speech", "mp3", true, t);
  EXPECT_TRUE(a.starts_with("speech_20261216_101500_")) << a;
  EXPECT_TRUE(a.ends_with(".mp3"));
  // Both names have the same time, so only the random digits can tell them apart; they would
  // collide by chance once in 2^32.
  EXPECT_NE(a, b);
  // Index 23 is just past `speech_` (7), the time (15) and an underscore (1). The first character
  // from there that is no lowercase hex digit must be the dot of the extension.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 23), a.size() - 4);
}

}  // namespace
}  // namespace vexo::voice
