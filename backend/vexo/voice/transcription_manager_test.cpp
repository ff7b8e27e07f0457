// The live transcription: the silence countdown and the engine choice on a scripted recogniser,
// the fallback batches against the fake cloud's transcription service, and the speech service's
// WebSocket recogniser against the fake speech service.
#include "vexo/voice/transcription_manager.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/fake_cloud_driver.h"
#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"

namespace vexo::voice {
namespace {

namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using namespace std::chrono_literals;

struct Line {
  std::string text;
  bool is_final;
};

// A recogniser whose events the test raises.
struct ScriptedRecognizer final : SpeechRecognizer {
  RecognizerEvents* out;
  std::vector<std::string>* pushed;
  bool fail_start = false;
  net::awaitable<void> start(RecognizerEvents ev) override {
    if (fail_start) throw std::runtime_error("refused");
    *out = std::move(ev);
    co_return;
  }
  void push(std::string_view pcm) override { pushed->emplace_back(pcm); }
  net::awaitable<void> stop() override { co_return; }
};

class ManagerTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    saved_ = transcription_timings();
    time_.emplace(transcription_timings().sleep);
    transcription_timings().recognizer = [this](const SpeechCredentials& c, const std::string& lang) {
      creds_.push_back(c);
      language_ = lang;
      auto r = std::make_unique<ScriptedRecognizer>();
      r->out = &events_;
      r->pushed = &pushed_;
      r->fail_start = fail_start_;
      return r;
    };
    config::settings().AZURE_SPEECH_KEY.clear();
    config::settings().OPENAI_API_KEY.clear();
    manager_.set_callback([this](const std::string& t, auto, bool f) { lines_.push_back({t, f}); });
  }
  void TearDown() override {
    run_io(manager_.deactivate());
    time_.reset();
    transcription_timings() = saved_;
    config::unset_child_variable("OPENAI_BASE_URL");
    CloudTest::TearDown();
  }
  // Lets what the events started begin its wait, then moves time on.
  void advance(std::chrono::milliseconds d) {
    halvo::testing::run_io_for(2ms);
    time_->advance(d);
    halvo::testing::run_io_for(2ms);
  }
  void with_silence_counter() {
    manager_.set_silence_callback([this]() -> net::awaitable<void> {
      ++silences_;
      co_return;
    });
  }

  TranscriptionTimings saved_;
  std::optional<halvo::testing::SteppedTime> time_;
  TranscriptionManager manager_;
  RecognizerEvents events_;
  std::vector<std::string> pushed_;
  std::vector<SpeechCredentials> creds_;
  std::string language_;
  bool fail_start_ = false;
  std::vector<Line> lines_;
  int silences_ = 0;
};

TEST_F(ManagerTest, ThePauseAfterAFinalPhraseRunsTheSilenceCallbackOnce) {
  config::settings().AZURE_SPEECH_KEY = "azure-test-key";
  with_silence_counter();
  ASSERT_TRUE(run_io(manager_.activate()));
  EXPECT_EQ(manager_.mode(), "azure");
  EXPECT_EQ(language_, "fr-FR");
  events_.recognizing("bon");
  events_.recognized("Bonjour.");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_FALSE(lines_[0].is_final);
  EXPECT_TRUE(lines_[1].is_final);
  advance(1400ms);
  EXPECT_EQ(silences_, 0);
  advance(100ms);
  EXPECT_EQ(silences_, 1);
  advance(5s);
  EXPECT_EQ(silences_, 1);

  // An interim result 1 s after the phrase cancels; the next phrase starts anew.
  events_.recognized("Un.");
  advance(1s);
  events_.recognizing("de");
  advance(1s);
  EXPECT_EQ(silences_, 1);
  events_.recognized("Deux.");
  advance(1s);
  events_.recognized("Trois.");
  advance(1s);
  EXPECT_EQ(silences_, 1);
  advance(500ms);
  EXPECT_EQ(silences_, 2);

  // Speech start cancels; unmute forgets the phrase heard before.
  events_.recognized("Quatre.");
  events_.speech_start();
  advance(2s);
  EXPECT_EQ(silences_, 2);
  events_.recognized("Cinq.");
  manager_.unmute();
  advance(2s);
  EXPECT_EQ(silences_, 2);
  // Mute drops the audio and cancels.
  manager_.push_audio("abcd");
  events_.recognized("Six.");
  manager_.mute();
  manager_.push_audio("efgh");
  advance(2s);
  EXPECT_EQ(silences_, 2);
  EXPECT_EQ(pushed_, std::vector<std::string>{"abcd"});
  manager_.unmute();
}

TEST_F(ManagerTest, EngineChoice) {
  // Nothing configured, signed out.
  EXPECT_FALSE(run_io(manager_.activate_async()));
  EXPECT_EQ(manager_.mode(), "none");
  EXPECT_FALSE(run_io(manager_.activate()));
  // The edge proxy hands out the speech key and region.
  sign_in();
  ASSERT_TRUE(run_io(manager_.activate_async()));
  EXPECT_EQ(manager_.mode(), "azure");
  ASSERT_EQ(creds_.size(), 1u);
  EXPECT_TRUE(creds_[0].key.starts_with("fake-azure-token-")) << creds_[0].key;
  EXPECT_EQ(creds_[0].region, "westeurope");
  // Active: nothing changes.
  EXPECT_TRUE(run_io(manager_.activate_async()));
  EXPECT_EQ(creds_.size(), 1u);
  // A cancellation with an error stops the engine.
  events_.cancelled("error", "gone");
  ASSERT_TRUE(run_io_until([&] { return manager_.mode() == "none"; }));
  EXPECT_FALSE(manager_.is_active());
  // A refused start falls back to the batches (the proxy serves them).
  fail_start_ = true;
  ASSERT_TRUE(run_io(manager_.activate_async()));
  EXPECT_EQ(manager_.mode(), "openai");
}

TEST_F(ManagerTest, FallbackBatches) {
  config::set_child_variable("OPENAI_BASE_URL", fake().remote_url() + "/v1");
  config::settings().OPENAI_API_KEY = "sk-test-transcribe";
  fake().admin("POST", "transcriptions/script",
               json::object{{"answers", json::array{json::object{{"text", " Salut "}},
                                                    json::object{{"text", "..."}},
                                                    json::object{{"text", "Merci d'avoir regardé cette vidéo !"}}}}});
  ASSERT_TRUE(run_io(manager_.activate()));
  EXPECT_EQ(manager_.mode(), "openai");
  const std::string second(32000, '\x01');  // 1 s of 16 kHz 16-bit audio
  auto batch = [&] {
    for (int i = 0; i < 5; ++i) {
      manager_.push_audio(second);
      time_->advance(1s);
    }
    manager_.push_audio(second);  // the sixth second: the batch is 5 s old
  };
  auto seen = [&] { return fake().admin("GET", "transcriptions/state").at("seen").as_array(); };
  batch();
  ASSERT_TRUE(run_io_until([&] { return lines_.size() == 1; })) << json::serialize(seen());
  EXPECT_EQ(lines_[0].text, "Salut");
  EXPECT_TRUE(lines_[0].is_final);
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("model"), "gpt-4o-transcribe");
  EXPECT_TRUE(s[0].at("language").is_null());
  EXPECT_EQ(s[0].at("filename"), "audio.wav");
  EXPECT_EQ(s[0].at("bytes"), 44 + 6 * 32000);
  EXPECT_EQ(json::serialize(s[0].at("wav")), R"({"channels":1,"sample_rate":16000,"bits":16})");
  // Discarded phrases give no line.
  batch();
  ASSERT_TRUE(run_io_until([&] { return seen().size() == 2; }));
  batch();
  ASSERT_TRUE(run_io_until([&] { return seen().size() == 3; }));
  halvo::testing::run_io_for(20ms);
  EXPECT_EQ(lines_.size(), 1u);
  // A small batch is not sent, not even at deactivation; a large one is.
  manager_.push_audio(std::string(4000, '\x02'));
  run_io(manager_.deactivate());
  EXPECT_EQ(seen().size(), 3u);
  ASSERT_TRUE(run_io(manager_.activate()));
  manager_.push_audio(std::string(6000, '\x02'));
  run_io(manager_.deactivate());
  EXPECT_EQ(seen().size(), 4u);
  // WebM: no init segment remembered, the batch is dropped; with one, it goes first.
  ASSERT_TRUE(run_io(manager_.activate()));
  manager_.receive_audio_chunk_webm(std::string(6000, 'c'));
  run_io(manager_.deactivate());
  EXPECT_EQ(seen().size(), 4u);
  ASSERT_TRUE(run_io(manager_.activate()));
  manager_.receive_audio_chunk_webm(std::string("\x1a\x45\xdf\xa3", 4) + "init");
  manager_.receive_audio_chunk_webm(std::string(6000, 'c'));
  run_io(manager_.deactivate());
  s = seen();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[4].at("filename"), "audio.webm");
  EXPECT_EQ(s[4].at("bytes"), 8 + 6000);
  // Inactive: dropped.
  manager_.push_audio(second);
  EXPECT_EQ(seen().size(), 5u);
}

TEST(DiscardedPhrases, AreKnown) {
  for (const char* t : {".", "...", " ... ", "Merci d'avoir regardé cette vidéo !",
                        "Sous-titres réalisés par la communauté d'Amara.org"})
    EXPECT_TRUE(is_discarded_phrase(t)) << t;
  for (const char* t : {"Merci", "Bonjour.", "Sous-titres"}) EXPECT_FALSE(is_discarded_phrase(t)) << t;
}

}  // namespace
}  // namespace vexo::voice
