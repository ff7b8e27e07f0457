// Calls to the assistant's Twilio number: a spoken dialogue in TwiML. Twilio transcribes each
// utterance (French) and posts it; the agent answers within the request and the answer is
// spoken back. Only the user's own number is answered. Twilio's signature is checked by the
// token middleware's webhook table before this runs.
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "text/text.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/integrations/twilio.h"
#include "vexo/routers/channel_sessions.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/channel_locks.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;
namespace twilio = integrations::twilio;

namespace {

// Shared by the lock and the session, so successive utterances, and later calls too, continue one
// conversation. It differs from the SMS key, which keeps the two channels apart.
constexpr const char* kVoiceSessionKey = "twilio-voice-inbound";

utils::ChannelLockMap& voice_locks() {
  static utils::ChannelLockMap m;
  return m;
}

// Gives the first match or an empty string; both routes rely on the empty string to detect a
// missing caller.
std::string call_field(const net::QueryItems& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

net::Response voice_twiml(std::string document) {
  return net::Response::text(std::move(document), 200, "application/xml");
}

// The spoken answer's TwiML; throws on any failure of the turn.
asio::awaitable<std::string> answer_utterance(const std::string& caller, const std::string& speech) {
  // The reference parameters stay valid across the awaits because the route awaits this coroutine
  // directly while holding both strings. Spawning it in the background would need copies.
  auto lock = utils::get_channel_lock(voice_locks(), kVoiceSessionKey);
  // Held until the answer is built, so overlapping utterances take their turns on the shared
  // context one after the other.
  auto guard = co_await utils::scoped_lock(*lock);
  auto session = channel_session(kVoiceSessionKey);
  const std::string sequence_id = session.first;
  AgentContextPtr ctx = session.second;
  auto& hub = senses::get_sensory_hub();
  hub.register_sequence(sequence_id, "voice_call");
  senses::SensoryEvent event;
  event.channel_type = senses::ChannelType::text;
  event.channel_id = "text_voice_call";
  event.event_type = "voice_call_speech";
  event.priority = "high";
  event.content = speech;
  event.metadata = {{"from", caller}};
  event.sequence_id = sequence_id;
  // Goes in ahead of the injection below, so the hub already holds this utterance when context is
  // added to the turn.
  hub.push_event(std::move(event));
  co_await senses::inject_sensory_context(*ctx);
  std::string message = "**Zadaz call** from `" + caller + "`\n\n> " + speech +
                        "\n\n*Reply in 1-2 short sentences (will be spoken via TTS on phone call).*";
  const std::string joined = co_await run_joined_turn(*ctx, std::move(message));
  // The spoken form feeds both the window's preview and the TwiML, so the two show the same
  // answer.
  const std::string spoken = twilio::spoken_text(joined);
  ws_manager().broadcast({{"type", "voice_call"},
                          {"direction", "inbound"},
                          {"from", caller},
                          {"speech", std::string(utils::utf8_prefix(speech, 200))},
                          {"reply_preview", std::string(utils::utf8_prefix(spoken, 200))},
                          {"sequence_id", sequence_id}});
  // Escaped because the answer is placed inside an XML document, where a raw `&` or `<` would
  // break it. The preview above keeps the unescaped text.
  co_return twilio::twiml_answer(twilio::xml_escape(spoken));
}

}  // namespace

net::Router twilio_voice_router() {
  net::Router r("/twilio-voice");

  // Opens the call with a greeting and runs no agent turn; the user's words arrive through the
  // other route.
  r.post("/inbound", [](net::Request& req) -> net::awaitable<net::Response> {
    std::string caller = call_field(twilio::form_fields(req.body), "From");
    if (caller.empty()) caller = "unknown";
    spdlog::info("Call from {}", caller);
    if (!twilio::is_user_number(caller)) co_return voice_twiml(twilio::twiml_empty());
    co_return voice_twiml(twilio::twiml_greeting());
  });

  r.post("/process-speech", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto fields = twilio::form_fields(req.body);
    const std::string speech = halvo::text::trimmed(call_field(fields, "SpeechResult"));
    std::string caller = call_field(fields, "From");
    if (caller.empty()) caller = "unknown";
    spdlog::info("Speech from {}: {}", caller, std::string(utils::utf8_prefix(speech, 80)));
    // The number is checked again because each utterance is a separate request. It comes before
    // the check for empty speech, so other callers get the empty document either way.
    if (!twilio::is_user_number(caller)) co_return voice_twiml(twilio::twiml_empty());
    // Speech that is blank after trimming gets the misheard answer without spending an agent turn.
    if (speech.empty()) co_return voice_twiml(twilio::twiml_misheard());
    // Holds the error text beyond the catch block, so that a failed turn is logged and answered
    // after it.
    std::string failure;
    try {
      std::string answer = co_await answer_utterance(caller, speech);
      co_return voice_twiml(std::move(answer));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    spdlog::error("Voice processing error: {}", failure);
    // A failed turn still answers 200 with a TwiML document, so Twilio has something to act on
    // instead of an HTTP error.
    co_return voice_twiml(twilio::twiml_error());
  });

  return r;
}

}  // namespace vexo::routers
