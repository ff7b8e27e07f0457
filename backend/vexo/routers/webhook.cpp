// Webhook triggers: an outside program gives the assistant an instruction over HTTP. Each call
// is a conversation of its own; the run is waited for, or runs in the background and its end
// is announced on the event hub.
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/validate.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/hooks.h"
#include "vexo/agent/py_json.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/channel_sessions.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// The optional fields keep "not given" apart from an empty value, because answers and
// announcements report a missing source as null.
struct WebhookCall {
  std::string message;
  std::optional<std::string> source;
  std::optional<json::object> context;
  bool wait_for_response = true;
  std::optional<std::string> model;
};

// Relies on validation having put each schema field into the body, since at() throws on a missing
// key. Optional fields may hold null, hence the type checks; wait_for_response has a default of
// true and is read directly.
WebhookCall read_webhook_call(const net::Request& req) {
  const auto body = net::validate_body(req, {{"message", net::FieldType::String, true},
                                             {"source", net::FieldType::String},
                                             {"context", net::FieldType::Object},
                                             {"wait_for_response", net::FieldType::Bool, false, true},
                                             {"model", net::FieldType::String}});
  WebhookCall call;
  call.message = std::string(body.at("message").as_string());
  if (const auto& s = body.at("source"); s.is_string()) call.source = std::string(s.as_string());
  if (const auto& c = body.at("context"); c.is_object()) call.context = c.as_object();
  call.wait_for_response = body.at("wait_for_response").as_bool();
  if (const auto& m = body.at("model"); m.is_string()) call.model = std::string(m.as_string());
  return call;
}

json::value nullable_text(const std::optional<std::string>& s) {
  if (s) return json::value(*s);
  return nullptr;
}

// With source "ci", no context and message "Build", the text is "**Trigger externe** (source:
// ci)", a blank line, then "**Instruction:** Build". An empty context object is treated like none,
// so no empty JSON block appears.
std::string webhook_prompt(const WebhookCall& call) {
  std::string out = "**Trigger externe** (source: " + call.source.value_or("webhook") + ")\n\n";
  if (call.context && !call.context->empty()) {
    out += "**Contexte fourni:**\n```json\n" + indented_json(*call.context, false) + "\n```\n\n";
  }
  out += "**Instruction:** " + call.message;
  return out;
}

// Parameters are taken by value because this coroutine goes on after the request has been
// answered; references into run_webhook's frame would dangle by then. The completion message is
// sent only if the turn returns normally.
asio::awaitable<void> background_webhook_run(std::optional<std::string> model, AgentContextPtr ctx,
                                             std::string prompt, std::string sequence_id,
                                             std::optional<std::string> source) {
  const std::string answer = co_await run_joined_turn(*ctx, std::move(prompt), std::move(model));
  json::value preview = nullptr;
  // An empty answer is announced as null rather than as empty text.
  if (!answer.empty()) preview = std::string(utils::utf8_prefix(answer, 200));
  ws_manager().broadcast({{"type", "webhook_completed"},
                          {"source", nullable_text(source)},
                          {"sequence_id", sequence_id},
                          {"response_preview", preview}});
}

// Both routes end here. The call is reported to the hooks, given a session, pushed to the sensory
// hub as an event and turned into a prompt; then the turn is either awaited or handed to a
// background task. What is thrown inside the try becomes an answer with "success" false.
asio::awaitable<net::Response> run_webhook(WebhookCall call) {
  spdlog::info("Webhook received from {}", call.source.value_or("unknown"));
  // Stands before the try and the session, so the hooks hear of the call even when setting up the
  // session or running the turn fails later.
  get_hook_registry().emit_background(
      HookPayload(HookEvent::WEBHOOK_RECEIVED,
                  {{"source", nullable_text(call.source)},
                   {"message", std::string(utils::utf8_prefix(call.message, 200))}}));
  std::string failure;
  try {
    auto session = get_or_create_session(std::nullopt);
    const std::string sequence_id = session.first;
    AgentContextPtr ctx = session.second;
    auto& hub = senses::get_sensory_hub();
    // The sequence is registered before the event that carries its id is pushed, so the hub knows
    // the id when the event arrives.
    hub.register_sequence(sequence_id, "webhook:" + call.source.value_or("external"));
    senses::SensoryEvent event;
    event.channel_type = senses::ChannelType::text;
    event.channel_id = "text_webhook";
    event.event_type = "webhook_message";
    event.priority = "high";
    event.content = call.message;
    event.metadata = {{"source", nullable_text(call.source)},
                      {"context", call.context ? json::value(*call.context) : json::value(nullptr)}};
    event.sequence_id = sequence_id;
    hub.push_event(std::move(event));
    std::string prompt = webhook_prompt(call);
    // Comes after push_event and before the turn, in both modes, so the context is prepared by the
    // time the prompt runs.
    co_await senses::inject_sensory_for_wake(*ctx);
    // The caller gets the sequence id at once and a null response. The later "webhook_completed"
    // message carries the same id, which is how the two are matched.
    if (!call.wait_for_response) {
      start_background_task("webhook_run",
                            background_webhook_run(call.model, ctx, std::move(prompt),
                                                   sequence_id, call.source));
      co_return net::Response::json(json::object{{"success", true},
                                                 {"response", nullptr},
                                                 {"sequence_id", sequence_id},
                                                 {"source", nullable_text(call.source)},
                                                 {"error", nullptr}});
    }
    std::optional<std::string> model = call.model;
    const std::string answer = co_await run_joined_turn(*ctx, std::move(prompt), std::move(model));
    // Sent after the turn has finished. The waiting mode announces "webhook_triggered" with a
    // preview of the message, while the background mode announces "webhook_completed" with a
    // preview of the answer.
    ws_manager().broadcast({{"type", "webhook_triggered"},
                            {"source", nullable_text(call.source)},
                            {"message_preview", std::string(utils::utf8_prefix(call.message, 100))},
                            {"sequence_id", sequence_id}});
    co_return net::Response::json(json::object{{"success", true},
                                               {"response", answer},
                                               {"sequence_id", sequence_id},
                                               {"source", nullable_text(call.source)},
                                               {"error", nullptr}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only through the catch, as both paths in the try return. The sequence id is null here
  // even if a session had already been created.
  spdlog::error("Webhook error: {}", failure);
  co_return net::Response::json(json::object{{"success", false},
                                             {"response", nullptr},
                                             {"sequence_id", nullptr},
                                             {"source", nullable_text(call.source)},
                                             {"error", failure}});
}

}  // namespace

net::Router webhook_router() {
  net::Router r("");
  r.post("/webhook", [](net::Request& req) -> net::awaitable<net::Response> {
    WebhookCall call = read_webhook_call(req);
    co_return co_await run_webhook(std::move(call));
  });
  // The trigger's name goes into both the message and the context: name "deploy" with message "go"
  // gives "[Trigger: deploy] go" and a context holding "trigger_name": "deploy". A "trigger_name"
  // sent by the caller is overwritten, and the prompt always has its context block.
  r.post("/webhook/{trigger_name}", [](net::Request& req) -> net::awaitable<net::Response> {
    WebhookCall call = read_webhook_call(req);
    const std::string name = req.path_param("trigger_name");
    // Writing through an empty optional is undefined, so a missing context becomes an empty object
    // first.
    if (!call.context) call.context = json::object{};
    (*call.context)["trigger_name"] = name;
    call.message = "[Trigger: " + name + "] " + call.message;
    co_return co_await run_webhook(std::move(call));
  });
  return r;
}

}  // namespace vexo::routers
