#include "vexo/voice/wake_recognizer.h"

#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "text/text.h"

namespace vexo::voice {

namespace fs = std::filesystem;

namespace {

// The recogniser's libraries (pocketsphinx with sphinxbase, espeak-ng) and the two dozen they
// bring (the sound server's client, BLAS, codecs) are loaded when a recogniser or a pronunciation
// is first asked for, not at every start of the backend, most of which never listen for the
// wake word.
struct WakeLibraries {
  decltype(&::espeak_Initialize) espeak_Initialize = nullptr;
  decltype(&::espeak_SetVoiceByName) espeak_SetVoiceByName = nullptr;
  decltype(&::espeak_TextToPhonemes) espeak_TextToPhonemes = nullptr;
  decltype(&::err_set_logfp) err_set_logfp = nullptr;
  decltype(&::cmd_ln_init) cmd_ln_init = nullptr;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r = nullptr;
  decltype(&::ps_args) ps_args = nullptr;
  decltype(&::ps_init) ps_init = nullptr;
  decltype(&::ps_free) ps_free = nullptr;
  decltype(&::ps_set_kws) ps_set_kws = nullptr;
  decltype(&::ps_set_search) ps_set_search = nullptr;
  decltype(&::ps_start_utt) ps_start_utt = nullptr;
  decltype(&::ps_end_utt) ps_end_utt = nullptr;
  decltype(&::ps_process_raw) ps_process_raw = nullptr;
  decltype(&::ps_get_in_speech) ps_get_in_speech = nullptr;
  decltype(&::ps_get_hyp) ps_get_hyp = nullptr;
  std::string error;  // why they could not be loaded; empty when they were
};

// Thread: any (loaded once, then only read).
const WakeLibraries& wake_libraries() {
  static const WakeLibraries libs = [] {
    WakeLibraries l;
    void* speak = ::dlopen(HALVO_ESPEAK_SONAME, RTLD_NOW | RTLD_LOCAL);
    void* sphinx = ::dlopen(HALVO_POCKETSPHINX_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!speak || !sphinx) {
      const char* why = ::dlerror();
      l.error = why ? why : "dlopen failed";
      return l;
    }
    auto bind = [&l](void* lib, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn && l.error.empty()) l.error = std::string("no ") + name + " in the library";
    };
    bind(speak, l.espeak_Initialize, "espeak_Initialize");
    bind(speak, l.espeak_SetVoiceByName, "espeak_SetVoiceByName");
    bind(speak, l.espeak_TextToPhonemes, "espeak_TextToPhonemes");
    // sphinxbase's functions are found through pocketsphinx, which needs it.
    bind(sphinx, l.err_set_logfp, "err_set_logfp");
    bind(sphinx, l.cmd_ln_init, "cmd_ln_init");
    bind(sphinx, l.cmd_ln_free_r, "cmd_ln_free_r");
    bind(sphinx, l.ps_args, "ps_args");
    bind(sphinx, l.ps_init, "ps_init");
    bind(sphinx, l.ps_free, "ps_free");
    bind(sphinx, l.ps_set_kws, "ps_set_kws");
    bind(sphinx, l.ps_set_search, "ps_set_search");
    bind(sphinx, l.ps_start_utt, "ps_start_utt");
    bind(sphinx, l.ps_end_utt, "ps_end_utt");
    bind(sphinx, l.ps_process_raw, "ps_process_raw");
    bind(sphinx, l.ps_get_in_speech, "ps_get_in_speech");
    bind(sphinx, l.ps_get_hyp, "ps_get_hyp");
    return l;
  }();
  return libs;
}

// The loaded libraries, or the failure to load them.
const WakeLibraries& lib() {
  const auto& l = wake_libraries();
  if (!l.error.empty()) throw std::runtime_error("the wake-word libraries could not be loaded: " + l.error);
  return l;
}

// espeak-ng's French phoneme mnemonics onto the US English model's phone set.
const std::map<std::string, std::string, std::less<>>& phone_table() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"a", "AA"},     {"A", "AA"},      {"a~", "AA N"}, {"e", "EY"},    {"E", "EH"},
      {"E~", "AE N"},  {"i", "IY"},      {"o", "OW"},    {"O", "AO"},    {"O~", "AO N"},
      {"u", "UW"},     {"y", "IY"},      {"Y", "ER"},    {"W", "ER"},    {"W~", "AH N"},
      {"@", "AH"},     {"p", "P"},       {"b", "B"},     {"t", "T"},     {"d", "D"},
      {"k", "K"},      {"g", "G"},       {"f", "F"},     {"v", "V"},     {"s", "S"},
      {"z", "Z"},      {"S", "SH"},      {"Z", "ZH"},    {"m", "M"},     {"n", "N"},
      {"N", "NG"},     {"J", "N Y"},     {"l", "L"},     {"r", "R"},     {"R", "R"},
      {"w", "W"},      {"j", "Y"},       {"H", "W"},     {"x", "HH"},    {"h", "HH"},
  };
  return table;
}

std::mutex& espeak_lock() {
  static std::mutex m;
  return m;
}

// espeak-ng's ASCII phonemes of a French text, separated by blanks.
std::string espeak_phonemes(const std::string& text) {
  std::lock_guard lock(espeak_lock());
  const auto& l = lib();
  static const bool ready = [&l] {
    if (l.espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT) < 0)
      return false;
    return l.espeak_SetVoiceByName("fr") == EE_OK;
  }();
  if (!ready) throw std::runtime_error("espeak-ng's French voice is not available");
  std::string out;
  const void* p = text.c_str();
  while (p) {
    const char* ph = l.espeak_TextToPhonemes(&p, espeakCHARS_UTF8, 1 | (' ' << 8));
    if (ph) out += std::string(ph) + " ";
  }
  return out;
}

// Silences the library's own log once for the process.
void silence_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { lib().err_set_logfp(nullptr); });
}

struct DecoderFree {
  void operator()(ps_decoder_t* ps) const { lib().ps_free(ps); }
};

class SphinxWakeRecognizer final : public WakeRecognizer {
 public:
  SphinxWakeRecognizer(const fs::path& model_dir, const std::vector<std::string>& words,
                       double threshold) {
    const auto& l = lib();
    silence_library_log();
    std::error_code ec;
    if (!fs::is_directory(model_dir, ec))
      throw std::runtime_error("no acoustic model at " + model_dir.string());
    // The dictionary and keyphrase list are files for the library: a private folder, removed
    // once loaded.
    std::string tmpl = (fs::temp_directory_path() / "halvo-wake-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    const fs::path dir = tmpl;
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code e;
        fs::remove_all(dir, e);
      }
    } cleanup{dir};

    std::map<std::string, std::string> dictionary;
    std::ostringstream keyphrases;
    char threshold_text[32];
    std::snprintf(threshold_text, sizeof threshold_text, "%.0e", threshold);
    for (const auto& phrase : words) {
      std::istringstream in(phrase);
      std::string word;
      std::string joined;
      while (in >> word) {
        if (!dictionary.contains(word)) {
          std::string phones = french_phones(word);
          if (phones.empty()) throw std::runtime_error("no pronunciation for '" + word + "'");
          dictionary.emplace(word, std::move(phones));
        }
        joined += (joined.empty() ? "" : " ") + word;
      }
      if (joined.empty()) continue;
      keyphrases << joined << " /" << threshold_text << "/\n";
      phrases_.push_back(joined);
    }
    if (phrases_.empty()) throw std::runtime_error("no words to listen for");
    {
      std::ofstream dict(dir / "words.dict");
      for (const auto& [w, ph] : dictionary) dict << w << ' ' << ph << '\n';
      std::ofstream kws(dir / "words.kws");
      kws << keyphrases.str();
    }

    const std::string hmm = model_dir.string();
    const std::string dict = (dir / "words.dict").string();
    const std::string kws = (dir / "words.kws").string();
    cmd_ln_t* config = l.cmd_ln_init(nullptr, l.ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict",
                                   dict.c_str(), "-samprate", "16000", "-logfn", "/dev/null",
                                   // Digital silence (a muted microphone, a gap) carries no
                                   // energy for the features: a little noise keeps them defined.
                                   "-dither", "yes", nullptr);
    if (!config) throw std::runtime_error("the recogniser's configuration was refused");
    decoder_.reset(l.ps_init(config));
    l.cmd_ln_free_r(config);
    if (!decoder_) throw std::runtime_error("the acoustic model could not be loaded");
    if (l.ps_set_kws(decoder_.get(), "wake", kws.c_str()) < 0 ||
        l.ps_set_search(decoder_.get(), "wake") < 0) {
      throw std::runtime_error("the words could not be listened for");
    }
    if (l.ps_start_utt(decoder_.get()) < 0) throw std::runtime_error("the recogniser did not start");
  }

  ~SphinxWakeRecognizer() override {
    if (decoder_) lib().ps_end_utt(decoder_.get());
  }

  bool accept_waveform(std::string_view pcm) override {
    std::vector<int16> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto lo = static_cast<unsigned char>(pcm[2 * i]);
      const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
      samples[i] = static_cast<int16>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    const auto& l = lib();
    ps_decoder_t* ps = decoder_.get();
    if (l.ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) < 0)
      throw std::runtime_error("the recogniser refused the audio");
    samples_in_utterance_ += samples.size();
    const bool in_speech = l.ps_get_in_speech(ps) != 0;
    const std::string spotted = hypothesis();
    const bool speech_ended = was_in_speech_ && !in_speech;
    was_in_speech_ = in_speech;
    // The search runs on over the stream (restarting it at every pause or word loses what it
    // has learnt of the room), its hypothesis listing every word spotted so far; it restarts
    // only after a long stretch.
    if (spotted.size() > spotted_before_) {
      // A word spotted ends the utterance.
      final_ = last_phrase(spotted.substr(spotted_before_));
      spotted_before_ = spotted.size();
      was_in_speech_ = false;
      if (samples_in_utterance_ > kLongestUtterance) restart();
      return true;
    }
    if (!speech_ended) return false;
    final_ = "[unk]";  // other speech ended
    if (samples_in_utterance_ > kLongestUtterance) restart();
    return true;
  }

  std::string final_text() override { return final_; }

  std::string partial_text() override {
    const std::string h = hypothesis();
    return h.empty() ? (was_in_speech_ ? "[unk]" : "") : h;
  }

 private:
  std::string hypothesis() {
    int32 score = 0;
    const char* h = lib().ps_get_hyp(decoder_.get(), &score);
    return h ? std::string(halvo::text::trim(h)) : std::string();
  }

  // A hypothesis may list several spotted phrases; the utterance's text is the last of ours.
  std::string last_phrase(const std::string& hyp) const {
    std::string best;
    std::size_t best_at = 0;
    for (const auto& p : phrases_) {
      const auto at = hyp.rfind(p);
      if (at != std::string::npos && (best.empty() || at >= best_at)) {
        best = p;
        best_at = at;
      }
    }
    return best.empty() ? hyp : best;
  }

  void restart() {
    lib().ps_end_utt(decoder_.get());
    lib().ps_start_utt(decoder_.get());
    was_in_speech_ = false;
    samples_in_utterance_ = 0;
    spotted_before_ = 0;
  }

  static constexpr std::size_t kLongestUtterance = 30 * kWakeSampleRate;

  std::unique_ptr<ps_decoder_t, DecoderFree> decoder_;
  std::size_t samples_in_utterance_ = 0;
  std::size_t spotted_before_ = 0;  // the hypothesis's length at the last word spotted
  std::vector<std::string> phrases_;
  bool was_in_speech_ = false;
  std::string final_;
};

}  // namespace

double keyphrase_threshold(double t) {
  if (!(t >= 0.0)) t = 0.0;
  if (t > 1.0) t = 1.0;
  return std::pow(10.0, -40.0 + 40.0 * t);
}

std::string french_phones(std::string_view word) {
  const std::string raw = espeak_phonemes(std::string(word));
  const auto& table = phone_table();
  std::istringstream in(raw);
  std::string token;
  std::string phones;
  while (in >> token) {
    // Stress, length and pause marks carry no phone.
    std::string core;
    for (char c : token)
      if (c != '\'' && c != ',' && c != ':' && c != '_' && c != '|' && c != '#') core += c;
    if (core.empty()) continue;
    const auto it = table.find(core);
    if (it == table.end()) {
      spdlog::debug("🔊 No model phone for espeak-ng's '{}' in '{}'", core, word);
      continue;
    }
    phones += (phones.empty() ? "" : " ") + it->second;
  }
  return phones;
}

std::unique_ptr<WakeRecognizer> make_wake_recognizer(const fs::path& model_dir,
                                                     const std::vector<std::string>& words,
                                                     double threshold) {
  return std::make_unique<SphinxWakeRecognizer>(model_dir, words, threshold);
}

}  // namespace vexo::voice
