/*
 * Streams PCM to the speech service over a WebSocket and turns the service's text messages into
 * RecognizerEvents callbacks. push() just fills a queue; write_loop drains it into framed audio
 * messages, while read_loop hands the answers to handle() and reopens a recycled or dropped
 * connection. Socket, queue and flags live in one State held by shared_ptr, so a running coroutine
 * keeps it alive after the recogniser is gone. No lock guards that State, so every call belongs on
 * the event loop.
 */
#include "vexo/voice/speech_recognizer.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <exception>
#include <optional>

#include "net/client.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/utils/utc_text.h"
#include "vexo/voice/audio_files.h"
#include "vexo/voice/transcription_manager.h"
#include "wav/wav_header.h"

namespace vexo::voice {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// At 32000 bytes a second this is 320000 bytes. The reopening delays in read_loop add up to 7 s,
// so audio that arrives during them still fits.
constexpr std::size_t kMaxBufferedBytes = 10 * 32000;  // 10 s of 16 kHz 16-bit audio
constexpr std::size_t kAudioPiece = 6400;              // 200 ms per audio message

// Four draws of eight digits give 32 hex digits, the length of a UUID without dashes. Also used
// for the connection id.
std::string new_request_id() { return random_hex8() + random_hex8() + random_hex8() + random_hex8(); }

std::string timestamp() {
  const auto now = net::system_now();
  // Taken from the same `now` as the seconds below, so both parts belong to one instant. 7 ms
  // becomes ".007Z", and with its terminator that needs 6 of the 8 bytes in frac.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  auto t = utils::utc_text(now, "%Y-%m-%dT%H:%M:%S");
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms));
  return t + frac;
}

// A JWT has three parts joined by dots, hence exactly two dots. The result decides which header
// connect() sends the key in.
bool looks_like_jwt(std::string_view key) {
  return key.starts_with("eyJ") && std::count(key.begin(), key.end(), '.') == 2;
}

// Header lines, a blank line, then the JSON body: the same framing that handle() takes apart on
// the way in.
std::string text_message(std::string_view path, const std::string& request_id, const json::object& body) {
  std::string m = "Path: ";
  m += path;
  m += "\r\nX-RequestId: " + request_id + "\r\nX-Timestamp: " + timestamp() +
       "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";
  m += json::serialize(body);
  return m;
}

// Binary framing: a two-byte big-endian header length, the header lines, then the raw bytes. With
// a 32-digit request id the header is 126 bytes long, so the message begins with 0x00 0x7E. No
// blank line separates the parts, as the length already marks the border. Empty data makes the
// end-of-audio message that stop() sends.
std::string audio_message(const std::string& request_id, std::string_view data) {
  const std::string head = "Path: audio\r\nX-RequestId: " + request_id + "\r\nX-Timestamp: " +
                           timestamp() + "\r\nContent-Type: audio/x-wav\r\n";
  std::string m;
  m += static_cast<char>((head.size() >> 8) & 0xFF);
  m += static_cast<char>(head.size() & 0xFF);
  m += head;
  m += data;
  return m;
}

// The upgrade was refused for its credentials: no reopening helps.
bool refused_for_credentials(const std::exception& e) {
  // The status is recognised by the wording of the exception, so this must change together with
  // the text of the handshake error.
  const std::string_view what = e.what();
  return what.find("handshake refused: 401") != std::string_view::npos ||
         what.find("handshake refused: 403") != std::string_view::npos;
}

class ServiceRecognizer final : public SpeechRecognizer {
 public:
  ServiceRecognizer(SpeechCredentials creds, std::string language)
      : s_(std::make_shared<State>()) {
    s_->creds = std::move(creds);
    s_->language = std::move(language);
  }
  // Destruction cancels both loops without sending an end message or a close; a clean goodbye
  // needs an awaited stop() first.
  ~ServiceRecognizer() override {
    s_->stopping = true;
    s_->session.cancel();
    s_->writer.cancel();
  }

  net::awaitable<void> start(RecognizerEvents events) override {
    auto s = s_;
    s->events = std::move(events);
    // Created before connect(), because begin_turn() fires it and write_loop waits on it.
    s->notice = std::make_unique<net::Notice>(co_await boost::asio::this_coro::executor);
    // A failure here goes to the caller before either loop exists; the retries in read_loop cover
    // later connections only.
    co_await s->connect();
    s->session = net::Task::start("speech session", State::read_loop(s), net::FailureLog::Ended);
    s->writer = net::Task::start("speech audio", State::write_loop(s), net::FailureLog::Ended);
  }

  void push(std::string_view pcm) override {
    auto& s = *s_;
    if (s.stopping || pcm.empty()) return;
    s.queue.emplace_back(pcm);
    s.queued += pcm.size();
    // The oldest chunks go first, always whole. With 6400-byte chunks, the 51st brings the total
    // to 326400, and dropping one returns it to 320000. A single chunk above the limit is dropped
    // itself.
    while (s.queued > kMaxBufferedBytes && !s.queue.empty()) {
      s.queued -= s.queue.front().size();
      s.queue.pop_front();
    }
    // There is no notice before start(). Audio pushed by then stays queued, and write_loop looks
    // at the queue before it waits.
    if (s.notice) s.notice->fire();
  }

  net::awaitable<void> stop() override {
    // A copy of the pointer keeps State alive across the awaits below.
    auto s = s_;
    if (s->stopping) co_return;
    // Set before the cancels and the awaits, so that push() ignores new audio and a second stop()
    // returns at once.
    s->stopping = true;
    s->writer.cancel();
    s->session.cancel();
    if (s->ws && s->ws->is_open()) {
      std::string end = audio_message(s->request_id, {});
      co_await s->ws->send_binary(std::move(end));
      co_await s->ws->close(1000, "");
    }
    s->ws.reset();
  }

 private:
  // Everything the two loops share with the recogniser. The loops hold it by shared_ptr and it
  // holds their tasks, so it is freed only once they have ended or been cancelled.
  struct State {
    SpeechCredentials creds;
    std::string language;
    // Any callback may be empty; each is tested before it is called.
    RecognizerEvents events;
    std::unique_ptr<net::Notice> notice;
    net::WebSocketPtr ws;
    std::deque<std::string> queue;
    // Sum of the sizes in queue; whoever adds or removes a chunk must adjust it too.
    std::size_t queued = 0;
    std::string request_id;
    // Whether this turn's audio has begun with its WAV header; begin_turn() clears it.
    bool header_sent = false;
    // Goes from false to true once and never back: set by stop(), by the destructor, and by
    // read_loop when the session fails for good.
    bool stopping = false;
    net::Task session, writer;

    std::string url() const {
      auto base = automation::env_setting("AZURE_SPEECH_ENDPOINT", "");
      if (base.empty())
        base = "wss://" + creds.region +
               ".stt.speech.microsoft.com/speech/recognition/conversation/cognitiveservices/v1";
      // An endpoint from the environment may already carry a query, so the first parameter is
      // joined with '&' in that case and with '?' otherwise.
      base += base.find('?') == std::string::npos ? '?' : '&';
      return base + "language=" + language + "&format=simple";
    }

    net::awaitable<void> connect() {
      net::WsConnectOptions opts;
      if (looks_like_jwt(creds.key))
        opts.headers.set("Authorization", "Bearer " + creds.key);
      else
        opts.headers.set("Ocp-Apim-Subscription-Key", creds.key);
      opts.headers.set("X-ConnectionId", new_request_id());
      opts.ping_interval = std::chrono::milliseconds(30s);
      auto address = url();
      ws = co_await net::ws_connect(std::move(address), std::move(opts));
      co_await begin_turn(true);
    }

    // Starts a turn under a new request id. A new connection passes true and sends speech.config
    // first; a turn that follows turn.end on the same connection passes false and sends only
    // speech.context.
    net::awaitable<void> begin_turn(bool with_config) {
      request_id = new_request_id();
      header_sent = false;
      if (with_config) {
        json::object config{
            {"context",
             json::object{{"system", json::object{{"name", "HalvoZadaz"}, {"version", "1.0"}}},
                          {"audio", json::object{{"source", json::object{{"type", "Stream"},
                                                                         {"samplerate", 16000},
                                                                         {"bitspersample", 16},
                                                                         {"channelcount", 1}}}}}}}};
        std::string m = text_message("speech.config", request_id, config);
        co_await ws->send_text(std::move(m));
      }
      std::string ctx = text_message("speech.context", request_id, json::object{});
      co_await ws->send_text(std::move(ctx));
      // write_loop may be asleep with audio queued from the time without a connection; without
      // this it would sleep on until the next push().
      if (notice) notice->fire();
    }

    // Splits one text message at the blank line, finds the Path header and calls the matching
    // callback. Paths are lowercased before the comparison, so the literals below must be
    // lowercase too. Unknown or missing paths are ignored.
    void handle(const std::string& message) {
      const auto sep = message.find("\r\n\r\n");
      // Without a blank line sep is npos, and the whole message is read as headers.
      const std::string_view head = std::string_view(message).substr(0, sep);
      std::string path;
      std::size_t pos = 0;
      while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const auto line = head.substr(pos, end - pos);
        if (const auto colon = line.find(':'); colon != std::string_view::npos &&
                                               halvo::text::ascii_lower(line.substr(0, colon)) == "path")
          path = halvo::text::ascii_lower(halvo::text::trim(line.substr(colon + 1)));
        pos = end + 2;
      }
      json::object body;
      if (sep != std::string::npos) {
        boost::system::error_code ec;
        auto v = json::parse(std::string_view(message).substr(sep + 4), ec);
        // A body that is not a JSON object is left empty, so text() yields "" for each key. A
        // hypothesis then reports an empty text, while a phrase is dropped for want of the
        // "Success" status.
        if (!ec && v.is_object()) body = std::move(v.as_object());
      }
      auto text = [&](std::string_view k) {
        const auto* v = body.if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      if (path == "speech.startdetected") {
        if (events.speech_start) events.speech_start();
      } else if (path == "speech.hypothesis") {
        if (events.recognizing) events.recognizing(text("Text"));
      } else if (path == "speech.phrase") {
        if (text("RecognitionStatus") == "Success" && events.recognized)
          events.recognized(text("DisplayText"));
      } else if (path == "speech.enddetected") {
        if (events.speech_end) events.speech_end();
      } else if (path == "turn.end") {
        // The service ended the turn: continuous recognition goes on with a new one.
        if (!stopping)
          net::spawn("speech turn", [](std::shared_ptr<State> self) -> net::awaitable<void> {
            if (self->ws && self->ws->is_open()) co_await self->begin_turn(false);
          }(self_ptr()));
      }
    }

    // Weak, because a shared_ptr to itself would keep State alive forever. read_loop sets it
    // before its first call of handle() and holds a strong pointer meanwhile, so lock() succeeds
    // there.
    std::weak_ptr<State> weak;
    std::shared_ptr<State> self_ptr() { return weak.lock(); }

    // Outer loop: one round per connection. The inner loop reads until the connection ends; then
    // the close code decides between ending the session and reopening.
    static net::awaitable<void> read_loop(std::shared_ptr<State> s) {
      s->weak = s;
      for (;;) {
        while (s->ws) {
          auto m = co_await s->ws->read();
          if (!m) break;
          if (!m->binary) s->handle(m->data);
        }
        if (s->stopping) co_return;
        // Code and reason are read before the socket is released. No code at all means the
        // connection was lost without a close.
        const auto code = s->ws ? s->ws->close_code() : std::nullopt;
        const std::string reason = s->ws ? s->ws->close_reason() : std::string();
        s->ws.reset();
        // A normal close (the service recycles long connections) or a lost connection is
        // reopened; a close for an error ends the session.
        if (code && *code != 1000 && *code != 1001) {
          s->stopping = true;
          if (s->events.cancelled)
            s->events.cancelled("error", "closed by the service (" + std::to_string(*code) +
                                             (reason.empty() ? "" : ": " + reason) + ")");
          co_return;
        }
        spdlog::info("🎙️ Speech service connection closed ({}); reopening",
                     code ? std::to_string(*code) : std::string("dropped"));
        bool reopened = false;
        std::string why = "connection lost";
        // Up to three tries, after 1, 2 and 4 seconds. The waits go through the replaceable sleep
        // of transcription_timings(), which lets tests step them. After a success, the next loss
        // starts again at 1 s.
        for (const auto delay : {1s, 2s, 4s}) {
          co_await net::sleep_for(transcription_timings().sleep, delay);
          // stop() may have run during the wait; a new connection must not be opened then.
          if (s->stopping) co_return;
          try {
            co_await s->connect();
            reopened = true;
            break;
          } catch (const std::exception& e) {
            why = e.what();
            // With a refused key the remaining delays are skipped and the session ends with this
            // error.
            if (refused_for_credentials(e)) break;
          }
        }
        if (!reopened) {
          s->stopping = true;
          if (s->events.cancelled) s->events.cancelled("error", why);
          co_return;
        }
      }
    }

    static net::awaitable<void> write_loop(std::shared_ptr<State> s) {
      for (;;) {
        // The conditions are checked again after each wake-up, since a notice may come from push()
        // without a connection or from begin_turn() without audio.
        while (!s->stopping && (s->queue.empty() || !s->ws || !s->ws->is_open()))
          co_await s->notice->wait();
        if (s->stopping) co_return;
        std::string data;
        // Joins small chunks until at least 6400 bytes are there or the queue is empty. Chunks are
        // not split, so a message can be larger: two of 4000 bytes make one of 8000.
        while (!s->queue.empty() && data.size() < kAudioPiece) {
          data += s->queue.front();
          s->queued -= s->queue.front().size();
          s->queue.pop_front();
        }
        // The first audio of each turn must begin with a WAV header, so it is put in front of the
        // samples within the same message.
        if (!s->header_sent) {
          const auto h = halvo::wav::header(16000, 0);
          data.insert(0, reinterpret_cast<const char*>(h.data()), h.size());
          s->header_sent = true;
        }
        // A copy held over the send, because read_loop or stop() may reset s->ws while this
        // coroutine is suspended.
        auto ws = s->ws;
        std::string m = audio_message(s->request_id, data);
        if (!co_await ws->send_binary(std::move(m))) {
          // Lost with the connection: the reader reopens it.
          continue;
        }
      }
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace

std::unique_ptr<SpeechRecognizer> make_service_recognizer(const SpeechCredentials& credentials,
                                                          const std::string& language) {
  return std::make_unique<ServiceRecognizer>(credentials, language);
}

}  // namespace vexo::voice
