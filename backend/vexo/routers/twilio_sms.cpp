// SMS to the assistant's Twilio number: the user's own texts run the agent in the background and
// the reply goes back as a new SMS. Twilio's signature is checked by the token middleware's
// webhook table before this runs.
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/integrations/reply_streamer.h"
#include "vexo/integrations/twilio.h"
#include "vexo/routers/channel_sessions.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/channel_locks.h"
#include "vexo/utils/tool_markers.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;
namespace twilio = integrations::twilio;

namespace {

// One fixed key names both the lock and the session, so all inbound texts share a single
// conversation.
constexpr const char* kSmsSessionKey = "twilio-sms-inbound";

utils::ChannelLockMap& sms_locks() {
  static utils::ChannelLockMap m;
  return m;
}

// Returns the first match, or an empty string when the field is absent, so callers cannot tell a
// missing field from an empty one.
std::string form_value(const net::QueryItems& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return {};
}

// Takes its strings by value because it runs on after the webhook's request has ended. Nobody
// awaits its outcome, so failures are caught and logged here, and the sender gets no error SMS.
asio::awaitable<void> process_sms(std::string from, std::string body) {
  std::string failure;
  try {
    auto lock = utils::get_channel_lock(sms_locks(), kSmsSessionKey);
    // Held until the coroutine ends, sending included, so a second text waits for the first one's
    // reply and two turns do not run on the shared context at once.
    auto guard = co_await utils::scoped_lock(*lock);
    auto session = channel_session(kSmsSessionKey);
    const std::string sequence_id = session.first;
    AgentContextPtr ctx = session.second;
    auto& hub = senses::get_sensory_hub();
    hub.register_sequence(sequence_id, "sms");
    senses::SensoryEvent event;
    event.channel_type = senses::ChannelType::text;
    event.channel_id = "text_sms";
    event.event_type = "sms_message";
    event.priority = "high";
    event.content = body;
    event.metadata = {{"from", from}};
    event.sequence_id = sequence_id;
    // Pushed before the context is injected, so this text is already in the hub when the injection
    // runs.
    hub.push_event(std::move(event));
    co_await senses::inject_sensory_context(*ctx);
    // The 1600 told to the agent is the same limit passed to clean_tool_markers below; change the
    // two together.
    std::string message = "**SMS received** from `" + from + "`\n\n> " + body +
                          "\n\n*Reply concisely (will be sent via SMS, max 1600 chars).*";
    const std::string joined = co_await run_joined_turn(*ctx, std::move(message));
    // The display text's progress lines and markers are not for the SMS either.
    const std::string reply =
        utils::clean_tool_markers(integrations::clean_reply(joined, true), 1600);
    // Copies are moved into the send because `from` and `reply` are still needed for the
    // broadcast.
    std::string to = from;
    std::string text = reply;
    co_await twilio::send_sms(std::move(to), std::move(text));
    // Comes after the send, so if that throws, windows are not told of a reply. Both texts are cut
    // to a 200 preview.
    ws_manager().broadcast({{"type", "sms_message"},
                            {"direction", "inbound"},
                            {"from", from},
                            {"body", std::string(utils::utf8_prefix(body, 200))},
                            {"reply_preview", std::string(utils::utf8_prefix(reply, 200))},
                            {"sequence_id", sequence_id}});
    spdlog::info("SMS reply sent ({} chars)", utils::utf8_length(reply));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("SMS inbound processing error: {}", failure);
}

net::Response twiml(std::string document) {
  return net::Response::text(std::move(document), 200, "application/xml");
}

}  // namespace

net::Router twilio_sms_router() {
  net::Router r("/twilio-sms");
  r.post("/webhook", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto fields = twilio::form_fields(req.body);
    std::string from = form_value(fields, "From");
    std::string body = halvo::text::trimmed(form_value(fields, "Body"));
    spdlog::info("SMS from {}: {}", from, std::string(utils::utf8_prefix(body, 80)));
    // Other numbers get the same empty TwiML as the user, but no agent turn is started for them.
    if (!twilio::is_user_number(from)) {
      spdlog::info("SMS from a number that is not the user's: ignored");
      co_return twiml(twilio::twiml_empty());
    }
    // The turn runs in the background and the webhook answers at once, so Twilio does not wait for
    // the agent.
    net::spawn("twilio_sms", process_sms(std::move(from), std::move(body)));
    co_return twiml(twilio::twiml_empty());
  });
  return r;
}

}  // namespace vexo::routers
