// The wake-word recogniser on the real engine (pocketsphinx with the package's model) and the
// committed fixtures: French phrases spoken by espeak-ng as 16 kHz PCM.
#include "vexo/voice/wake_recognizer.h"

#include <gtest/gtest.h>

#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/voice/wake_word_engine.h"

namespace vexo::voice {
namespace {

namespace fs = std::filesystem;
using halvo::testing::run_io;

// The threshold the fixtures are checked at (see README: the English model's weakness).
constexpr double kFixtureThreshold = 0.45;

std::string fixture(const std::string& name) {
  return halvo::testing::read_file(fs::path(HALVO_TESTS_DIR) / "fixtures" / "wake" / name);
}

// The final texts of the utterances of `pcm`, fed in the engine's chunks, 1 s of silence after.
std::vector<std::string> utterances(WakeRecognizer& r, std::string pcm) {
  pcm += std::string(32000, '\0');
  std::vector<std::string> out;
  for (std::size_t at = 0; at + kChunkBytes <= pcm.size(); at += kChunkBytes)
    if (r.accept_waveform(std::string_view(pcm).substr(at, kChunkBytes))) out.push_back(r.final_text());
  return out;
}

TEST(WakeRecognizer, TheWordAloneIsHeardAndAPhraseWithoutItIsNot) {
  struct Case {
    const char* file;
    std::vector<std::string> words;
    std::vector<std::string> heard;
  } cases[] = {
      {"halvo.pcm", {"halvo"}, {"halvo"}},
      // The variant sounds the same: one of the two is heard, once.
      {"halvo.pcm", {"halvo", "alvo"}, {"alvo"}},
      {"bonjour.pcm", {"halvo"}, {"[unk]"}},
  };
  for (const auto& c : cases) {
    auto r = make_wake_recognizer(kWakeModelDir, c.words, keyphrase_threshold(kFixtureThreshold));
    EXPECT_EQ(utterances(*r, fixture(c.file)), c.heard) << c.file;
  }
}

TEST(WakeRecognizer, FrenchSpellingBecomesTheModelsPhonesAndTheThresholdSpansFortyDecades) {
  EXPECT_EQ(french_phones("halvo"), "AA L V OW");
  EXPECT_EQ(french_phones("bonjour"), "B AO N ZH UW R");
  EXPECT_DOUBLE_EQ(keyphrase_threshold(0.5), 1e-20);
  EXPECT_DOUBLE_EQ(keyphrase_threshold(0.0), 1e-40);
  EXPECT_DOUBLE_EQ(keyphrase_threshold(1.0), 1.0);
  EXPECT_DOUBLE_EQ(keyphrase_threshold(7.0), 1.0);
}

TEST(WakeRecognizer, AMissingModelOrAnUnpronounceableWordIsRefused) {
  halvo::testing::TempDir dir;
  EXPECT_THROW(make_wake_recognizer(dir / "none", {"halvo"}, 1e-20), std::runtime_error);
  EXPECT_THROW(make_wake_recognizer(kWakeModelDir, {"   "}, 1e-20), std::runtime_error);
  EXPECT_TRUE(ensure_model());
  EXPECT_FALSE(ensure_model(dir / "none"));
}

class WakeEngineOnModel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::settings().WAKE_WORD_THRESHOLD;
    config::settings().WAKE_WORD_THRESHOLD = kFixtureThreshold;
  }
  void TearDown() override {
    get_wake_word_engine().deactivate();
    get_wake_word_engine().set_callback(nullptr);
    config::settings().WAKE_WORD_THRESHOLD = saved_;
  }
  double saved_ = 0.5;
};

TEST_F(WakeEngineOnModel, VariantsJoinTheGrammarAndTheWordRunsTheCallbackOnce) {
  auto& engine = get_wake_word_engine();
  int wakes = 0;
  engine.set_callback([&wakes]() -> net::awaitable<void> {
    ++wakes;
    co_return;
  });
  ASSERT_TRUE(run_io(engine.activate("halvo", split_variants(" alvo ,,"))));
  EXPECT_EQ(engine.grammar(), (std::vector<std::string>{"halvo", "alvo", "[unk]"}));

  std::string pcm = fixture("bonjour.pcm") + fixture("halvo.pcm") + std::string(32000, '\0');
  for (std::size_t at = 0; at < pcm.size(); at += 640) engine.push_audio(std::string_view(pcm).substr(at, 640));
  EXPECT_TRUE(halvo::testing::run_io_until([&] { return wakes == 1; }));
  // What followed the word in the call that heard it was discarded.
  EXPECT_LT(engine.buffered(), kChunkBytes);

  engine.deactivate();
  engine.push_audio(fixture("halvo.pcm"));
  EXPECT_TRUE(engine.grammar().empty());
  EXPECT_EQ(engine.buffered(), 0u);
}

}  // namespace
}  // namespace vexo::voice
