/*
 * Cuts pushed audio into fixed chunks for a recogniser and starts a callback when an ended
 * utterance holds one of the active words. activate() builds the recogniser off the loop and
 * installs it with its words only once the load has succeeded and no later call has outdated it.
 * push_audio() then gathers bytes in a shared buffer, judges each final text with is_wake_word()
 * and spawns the callback. deactivate() drops recogniser, words and audio but keeps the callback,
 * so set_callback() may come before or after either of them.
 */
#include "vexo/voice/wake_word_engine.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>
#include <utility>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"

namespace vexo::voice {

namespace fs = std::filesystem;

WakeTimings& wake_timings() {
  static WakeTimings t;
  return t;
}

fs::path wake_word_model_dir() { return kWakeModelDir; }

bool ensure_model(const fs::path& folder) {
  // With an error_code the lookup does not throw, so a failed one counts as a missing model.
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  spdlog::error("🔊 Wake-word model missing at {} (install pocketsphinx-en-us)", folder.string());
  return false;
}

std::vector<std::string> split_variants(std::string_view setting) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // <= allows a last pass at the very end, where substr() still gives an empty piece: " alvo ,,"
  // has 8 characters and yields "alvo", then empty pieces at 7 and 8, and start becomes 9.
  while (start <= setting.size()) {
    auto comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    const auto piece = halvo::text::trim(setting.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

bool is_wake_word(std::string_view heard, const std::vector<std::string>& words) {
  const auto text = halvo::text::trim(heard);
  if (text.empty() || text == "[unk]") return false;
  // A match anywhere in the text is enough, so "alvo" is also found in "halvo"; an empty word is
  // skipped because find() would match it in any text.
  for (const auto& w : words)
    if (!w.empty() && text.find(w) != std::string_view::npos) return true;
  return false;
}

struct WakeWordEngine::Impl {
  std::unique_ptr<WakeRecognizer> recognizer;
  Callback callback;
  bool active = false;
  std::string buffer;
  std::vector<std::string> words;
  std::uint64_t generation = 0;  // a deactivation or a newer activation outdates a load
};

WakeWordEngine::WakeWordEngine() : impl_(std::make_unique<Impl>()) {}
WakeWordEngine::~WakeWordEngine() = default;

void WakeWordEngine::set_callback(Callback cb) { impl_->callback = std::move(cb); }

boost::asio::awaitable<bool> WakeWordEngine::activate(std::string word,
                                                      std::vector<std::string> variants) {
  const auto mine = ++impl_->generation;
  const fs::path model = wake_word_model_dir();
  if (!ensure_model(model)) co_return false;
  std::vector<std::string> words;
  words.push_back(std::string(halvo::text::trim(word)));
  for (auto& v : variants) words.push_back(std::move(v));
  std::vector<std::string> grammar = words;
  grammar.emplace_back("[unk]");
  const double threshold = keyphrase_threshold(config::settings().WAKE_WORD_THRESHOLD);
  auto make = wake_timings().recognizer;
  // A replaced factory gets the grammar with "[unk]" in it; the real recogniser is given the words
  // alone.
  if (!make) make = [](const fs::path& dir, const std::vector<std::string>& g, double t) {
      std::vector<std::string> listened;
      for (const auto& w : g)
        if (w != "[unk]") listened.push_back(w);
      return make_wake_recognizer(dir, listened, t);
    };
  std::unique_ptr<WakeRecognizer> recognizer;
  std::string failure;
  const auto load = [&] {
    try {
      recognizer = make(model, grammar, threshold);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  };
  co_await net::offload([&load] { load(); });
  if (!recognizer) {
    spdlog::error("🔊 Wake word engine activation failed: {}", failure);
    co_return false;
  }
  // If two activations take generations 1 and 2, the first finds 2 when its load ends and drops
  // its recogniser, so the newer call decides.
  if (impl_->generation != mine) co_return false;  // deactivated or replaced meanwhile
  impl_->recognizer = std::move(recognizer);
  impl_->words = std::move(words);
  impl_->active = true;
  impl_->buffer.clear();
  std::string list;
  for (const auto& w : impl_->words) list += (list.empty() ? "" : ", ") + w;
  spdlog::info("🔊 Wake word engine active: [{}] (model {})", list, model.filename().string());
  co_return true;
}

void WakeWordEngine::deactivate() {
  // Makes a load still under way fail its generation check, so that it cannot switch the engine on
  // again.
  ++impl_->generation;
  impl_->active = false;
  impl_->recognizer.reset();
  impl_->buffer.clear();
  impl_->words.clear();
}

void WakeWordEngine::push_audio(std::string_view pcm) {
  auto& s = *impl_;
  if (!s.active || !s.recognizer) return;
  s.buffer.append(pcm);
  std::size_t at = 0;
  // With pushes of 640 bytes the 13th brings the buffer to 8320: one chunk is fed and 320 bytes
  // wait for the next call.
  while (s.buffer.size() - at >= kChunkBytes) {
    const std::string_view chunk(s.buffer.data() + at, kChunkBytes);
    // Advanced before the recogniser runs, so a chunk that throws is passed over and not fed
    // again.
    at += kChunkBytes;
    try {
      if (!s.recognizer->accept_waveform(chunk)) {
        spdlog::debug("🔊 Wake word partial: '{}'", s.recognizer->partial_text());
        continue;
      }
      const std::string heard = std::string(halvo::text::trim(s.recognizer->final_text()));
      if (!is_wake_word(heard, s.words)) continue;
      spdlog::info("🔊 Wake word detected! (heard: '{}')", heard);
      s.buffer.clear();
      if (s.callback) {
        // The callback goes in as an argument, so the coroutine's frame holds its own copy even if
        // set_callback() replaces it meanwhile.
        net::spawn("wake word callback", [](Callback cb) -> net::awaitable<void> {
          try {
            co_await cb();
          } catch (const std::exception& e) {
            spdlog::error("🔊 Wake word callback error: {}", e.what());
          }
        }(s.callback));
      }
      return;
    } catch (const std::exception& e) {
      spdlog::warn("🔊 Wake word recognition error: {}", e.what());
    }
  }
  s.buffer.erase(0, at);
}

void WakeWordEngine::clear_buffer() { impl_->buffer.clear(); }

bool WakeWordEngine::is_active() const { return impl_->active; }

std::vector<std::string> WakeWordEngine::grammar() const {
  if (!impl_->active) return {};
  auto g = impl_->words;
  g.emplace_back("[unk]");
  return g;
}

std::size_t WakeWordEngine::buffered() const { return impl_->buffer.size(); }

WakeWordEngine& get_wake_word_engine() {
  static WakeWordEngine engine;
  return engine;
}

}  // namespace vexo::voice
