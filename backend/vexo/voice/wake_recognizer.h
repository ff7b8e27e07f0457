// Our offline recogniser of the wake word: 16 kHz mono PCM fed in chunks, listening for a few
// words; an utterance ends with its final text (the word heard, or "[unk]" for any other
// sound) and meanwhile gives a partial text for the debug log. Implemented on pocketsphinx's
// keyphrase search over the package's US English acoustic model, the words' phones taken from
// espeak-ng's French pronunciation. Not thread-safe: one caller at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::voice {

// The acoustic model folder of Debian's pocketsphinx-en-us.
inline constexpr const char* kWakeModelDir = "/usr/share/pocketsphinx/model/en-us/en-us";
inline constexpr int kWakeSampleRate = 16000;

class WakeRecognizer {
 public:
  virtual ~WakeRecognizer() = default;
  // Feeds PCM (16-bit little-endian mono); true when an utterance has ended, its text then in
  // final_text().
  virtual bool accept_waveform(std::string_view pcm) = 0;
  // The ended utterance's text: one of the words, or "[unk]".
  virtual std::string final_text() = 0;
  // What the current utterance sounds like so far (for the debug log).
  virtual std::string partial_text() = 0;
};

// The keyphrase threshold of a WAKE_WORD_THRESHOLD t in 0..1: 10^(-40 + 40 t).
double keyphrase_threshold(double t);

// The model's phones of a French word ("halvo" -> "AA L V OW"); empty when espeak-ng has none.
std::string french_phones(std::string_view word);

// Loads the model folder and listens for `words` (each may hold several words); throws
// std::runtime_error when the model or a word cannot be loaded. Blocking (the model's load).
std::unique_ptr<WakeRecognizer> make_wake_recognizer(const std::filesystem::path& model_dir,
                                                     const std::vector<std::string>& words,
                                                     double threshold);

using WakeRecognizerFactory = std::function<std::unique_ptr<WakeRecognizer>(
    const std::filesystem::path& model_dir, const std::vector<std::string>& words,
    double threshold)>;

}  // namespace vexo::voice
