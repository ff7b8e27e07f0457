// The speaking tool against the fake ElevenLabs service: the speech streamed to the windows,
// the one-piece fallback, and the ears muted while it plays.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "testing/stepped_time.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/pkce.h"
#include "vexo/tools/cloud_tool_test.h"
#include "vexo/voice/transcription_manager.h"
#include "vexo/voice/tts.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the voice code at the fake service and replaces the sleep of the transcription timings,
// so that the timer which opens the ears again runs on stepped time and not on real seconds.
class SpeakingToolTest : public test_support::CloudToolTest {
 protected:
  void SetUp() override {
    CloudToolTest::SetUp();
    config::set_child_variable("ELEVENLABS_BASE_URL", fake().remote_url() + "/v1");
    config::settings().ELEVENLABS_API_KEY = "xi-test-key";
    config::settings().AUDIO_DIR = dir_.path();
    // The reset follows the new address, key and folder, and TearDown repeats it after removing
    // the address, so that no speech state carries over between tests.
    voice::reset_elevenlabs_tts();
    time_.emplace(voice::transcription_timings().sleep);
    // The muted ears and is_speaking are shared by the whole process, so each test starts them
    // from a known state.
    voice::get_transcription_manager().unmute();
    ws_manager().is_speaking = false;
  }
  void TearDown() override {
    // The stepped time ends before the base class is torn down, mirroring the order of SetUp.
    time_.reset();
    voice::get_transcription_manager().unmute();
    config::unset_child_variable("ELEVENLABS_BASE_URL");
    voice::reset_elevenlabs_tts();
    CloudToolTest::TearDown();
  }
  std::vector<json::object> of(const std::string& type) { return window_->of_type(type); }
  std::vector<fs::path> speech_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }

  halvo::testing::TempDir dir_{"vexo-speaking"};
  std::optional<halvo::testing::SteppedTime> time_;
};

TEST_F(SpeakingToolTest, SpeechIsStreamedToTheWindowsWhileTheEarsAreMuted) {
  // The text is longer than the 100 characters the answer quotes, so the answer must end in an
  // ellipsis.
  const std::string text(150, 'a');
  const auto answer = tool("loud_speaking", json::object{{"text", text}, {"emotion", "calm"}});
  EXPECT_EQ(answer, "🗣️ *Prononcé à voix haute:* \"" + std::string(100, 'a') + "...\"\n");
  const auto start = of("audio_stream_start");
  const auto chunks = of("audio_stream_chunk");
  const auto end = of("audio_stream_end");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  ASSERT_GE(chunks.size(), 4u);
  const auto id = start[0].at("stream_id");
  EXPECT_EQ(id.as_string().size(), 12u);
  // The decoded pieces are joined in order of arrival and compared below with the saved file,
  // which proves that none is lost, repeated or out of place.
  std::string mp3;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.at("stream_id"), id);
    const auto piece = llm::base64_decode(c.at("chunk").as_string());
    ASSERT_TRUE(piece);
    EXPECT_LE(piece->size(), 4096u);
    mp3 += *piece;
  }
  // The length is derived from the size at 16 bytes per millisecond, which is 128 kbit/s: 32,000
  // bytes give 2,000 ms.
  EXPECT_EQ(end[0].at("duration_ms"), static_cast<std::int64_t>(mp3.size() / 16));
  const auto files = speech_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("speech_"));
  EXPECT_EQ(halvo::testing::read_file(files[0]), mp3);
  const auto st = fake().admin("GET", "elevenlabs/state");
  // The last request body shows that the emotion "calm" reached the service as a stability of 0.7.
  EXPECT_EQ(st.at("bodies").as_array().back().at("voice_settings").at("stability"), 0.7);
  // Muted until the window reports the end, or the safety timer 15 s later.
  EXPECT_TRUE(voice::get_transcription_manager().is_muted());
  EXPECT_TRUE(ws_manager().is_speaking);
  time_->advance(14s);
  // The loop runs briefly so that a timer due too early would have fired before the check. One
  // more stepped second reaches 15, and the ears must open.
  halvo::testing::run_io_for(2ms);
  EXPECT_TRUE(voice::get_transcription_manager().is_muted());
  time_->advance(1s);
  ASSERT_TRUE(halvo::testing::run_io_until([] { return !voice::get_transcription_manager().is_muted(); }));
  EXPECT_FALSE(ws_manager().is_speaking);
}

TEST_F(SpeakingToolTest, AStreamRefusedMidwayFallsBackToOnePiece) {
  // The fake service breaks the stream off after some chunks have gone out. The window therefore
  // has a start and chunks but no end, and the whole speech comes inside the answer between the
  // audio markers.
  fake().admin("POST", "elevenlabs/config", json::object{{"drop_after", 2}});
  const auto answer = tool("loud_speaking", json::object{{"text", "Bonjour à tous"}});
  // Only the first 80 bytes are printed on failure, as the answer carries the encoded audio.
  EXPECT_TRUE(answer.starts_with("🗣️ *Prononcé à voix haute:* \"Bonjour à tous\"\n\n🔊AUDIO:")) << answer.substr(0, 80);
  EXPECT_TRUE(answer.ends_with("🔊\n"));
  EXPECT_EQ(of("audio_stream_start").size(), 1u);
  EXPECT_TRUE(of("audio_stream_end").empty());
  EXPECT_FALSE(of("audio_stream_chunk").empty());
  EXPECT_TRUE(voice::get_transcription_manager().is_muted());
}

TEST_F(SpeakingToolTest, NothingToSayOrNoVoice) {
  EXPECT_EQ(tool("loud_speaking", json::object{{"text", ""}}), "Error: No text provided to speak");
  // Both the stream and the one piece refused: the text alone, and the ears open at once.
  sign_out();
  // The changed key takes effect without a reset, as the 401 in the answer shows.
  config::settings().ELEVENLABS_API_KEY = "xi-revoked";
  EXPECT_EQ(tool("loud_speaking", json::object{{"text", "Salut"}}),
            "❌ Erreur TTS: ElevenLabs API error (401): "
            R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})");
  // Nothing plays after a failure, so the ears must not wait for the safety timer.
  EXPECT_FALSE(voice::get_transcription_manager().is_muted());
  EXPECT_FALSE(ws_manager().is_speaking);
  // An empty key is a case of its own: the answer tells the user where to enter one and shows no
  // service error.
  config::settings().ELEVENLABS_API_KEY.clear();
  EXPECT_EQ(tool("loud_speaking", json::object{{"text", "Salut"}}),
            "❌ ElevenLabs n'est pas configuré. Ajoute ta clé API dans Settings > API Keys > ElevenLabs.");
}

}  // namespace
}  // namespace vexo::tools
