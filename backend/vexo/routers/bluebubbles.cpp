// iMessage through the user's BlueBubbles server: configure the server, link the user's own
// address, disconnect, and the server's webhook. Another person's message becomes an in-app
// notification in the maker's cloud; one in the user's own chat becomes a sensory event of the
// conversation the interface has open. No agent run starts here.
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/integrations/bluebubbles_client.h"
#include "vexo/llm/auth_client.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/channel_settings.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace json = boost::json;
namespace asio = boost::asio;
namespace bb = integrations::bluebubbles;

namespace {

// One webhook message with its gaps filled by the inbound handler: sender_name repeats sender when
// no first name came, and chat_guid stays empty when the event lists no chat.
struct IncomingIMessage {
  std::string text;
  std::string sender;
  std::string sender_name;
  std::string chat_guid;
};

// With no linked address this is false for every sender, so all messages then count as another
// person's. Both sides go through the same normalisation because the linked address is kept as the
// user entered it, apart from trimming.
bool own_chat(const std::string& sender) {
  const std::string& linked = config::settings().BLUEBUBBLES_CHAT_ID;
  return !linked.empty() && bb::normalise_address(sender) == bb::normalise_address(linked);
}

// Posts one notification row for a message from somebody else. Without an available client, a user
// id or a cached organisation id it ends quietly, since the row needs both ids; a message in the
// user's own chat gets no row.
asio::awaitable<void> create_imessage_notification(const IncomingIMessage& m) {
  auto client = get_cloud_db_client();
  const std::string user_id = llm::get_halvo_auth_client().user_id();
  if (!client || !client->is_available() || user_id.empty()) co_return;
  const auto org = client->cached_org_id();
  if (!org || org->empty()) co_return;
  if (own_chat(m.sender)) co_return;
  // The inbound handler copies the address into sender_name when there is no first name, so
  // equality means that no name is known. A first name "Ana" gives "iMessage from Ana"; an address
  // alone gives plain "iMessage".
  const std::string title =
      m.sender_name != m.sender ? "iMessage from " + m.sender_name : std::string("iMessage");
  const std::string body = m.text.empty() ? std::string("(media)")
                                          : std::string(utils::utf8_prefix(m.text, 500));
  json::object row{{"account_id", user_id}, {"org_uuid", *org},  {"type", "info"},
                   {"title", title},        {"body", body},      {"app", "vexo"},
                   {"in_app", true}};
  co_await client->_sb_post("/rest/v1/notifications", std::move(row));
}

// Takes the message by value because this coroutine can outlive the handler that spawned it. The
// webhook's answer does not depend on this work, so failures end in the log instead of reaching
// the caller.
asio::awaitable<void> process_imessage(IncomingIMessage m) {
  std::string failure;
  try {
    get_hook_registry().emit_background(HookPayload(
        HookEvent::MESSAGE_RECEIVED, {{"channel", "imessage"},
                                      {"from", m.sender},
                                      {"content_length", utils::utf8_length(m.text)}}));
    std::string notice_failure;
    // The inner try keeps a failed notification from ending the coroutine: the failure becomes a
    // warning and the sender check below still runs.
    try {
      co_await create_imessage_notification(m);
    } catch (const std::exception& e) {
      notice_failure = e.what();
    }
    if (!notice_failure.empty())
      spdlog::warn("Failed to create iMessage notification: {}", notice_failure);
    if (!own_chat(m.sender)) {
      spdlog::info("iMessage from another person: notification created, left to the cloud service");
      co_return;
    }
    auto session = get_or_create_session(ws_manager().active_sequence_id);
    const std::string sequence_id = session.first;
    auto& hub = senses::get_sensory_hub();
    // The sequence is registered and made active before the push, so the event's sequence_id names
    // one the hub has already been told about.
    hub.register_sequence(sequence_id, "imessage");
    hub.set_active_sequence(sequence_id);
    senses::SensoryEvent event;
    event.channel_type = senses::ChannelType::text;
    event.channel_id = "text_imessage";
    event.event_type = "imessage_message";
    event.priority = "high";
    event.content = m.text;
    event.metadata = {{"sender", m.sender}, {"chat_guid", m.chat_guid}};
    event.sequence_id = sequence_id;
    hub.push_event(std::move(event));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("BlueBubbles inbound processing error: {}", failure);
}

// A missing key and a value of another type both give an empty string, so the handler can read
// optional fields without as_string throwing.
std::string bluebubbles_text(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

json::object status_fields(const json::object& status) {
  json::object out;
  for (const char* k : {"connected", "os_version", "server_version", "private_api"}) {
    if (const auto* v = status.if_contains(k)) out[k] = *v;
  }
  return out;
}

}  // namespace

net::Router bluebubbles_router() {
  net::Router r("/bluebubbles");

  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    const auto& s = config::settings();
    // Both values are needed before the server is asked. In this state linked_address is null even
    // if an address is still set.
    if (s.BLUEBUBBLES_URL.empty() || s.BLUEBUBBLES_PASSWORD.empty())
      co_return net::Response::json(
          {{"connected", false}, {"configured", false}, {"linked_address", nullptr}});
    json::object out = co_await bb::get_server_status();
    out["configured"] = true;
    const std::string& linked = config::settings().BLUEBUBBLES_CHAT_ID;
    out["linked_address"] = linked.empty() ? json::value(nullptr) : json::value(linked);
    co_return net::Response::json(out);
  });

  r.post("/configure", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"url", net::FieldType::String, true},
                                         {"password", net::FieldType::String, true}});
    // Trailing slashes go after the trimming: a value ending in "//" loses both, and "/" alone
    // becomes empty and is refused below.
    std::string url = halvo::text::trimmed(std::string_view(body.at("url").as_string()));
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string password =
        halvo::text::trimmed(std::string_view(body.at("password").as_string()));
    if (url.empty() || password.empty())
      co_return net::Response::json({{"ok", false}, {"error", "url and password are required"}});
    auto& s = config::settings();
    // get_server_status takes no arguments, so the new pair has to be in the settings while it is
    // tried. The old pair is kept to put back when the status does not say connected.
    const std::string old_url = s.BLUEBUBBLES_URL;
    const std::string old_password = s.BLUEBUBBLES_PASSWORD;
    s.BLUEBUBBLES_URL = url;
    s.BLUEBUBBLES_PASSWORD = password;
    const json::object status = co_await bb::get_server_status();
    const auto* connected = status.if_contains("connected");
    if (!connected || !connected->is_bool() || !connected->as_bool()) {
      config::settings().BLUEBUBBLES_URL = old_url;
      config::settings().BLUEBUBBLES_PASSWORD = old_password;
      co_return net::Response::json(
          {{"ok", false}, {"error", "Could not connect to BlueBubbles server"}});
    }
    // Stored only after the check succeeded, so a rejected pair does not replace the stored one.
    co_await store_channel_setting("BLUEBUBBLES_URL", url, false);
    co_await store_channel_setting("BLUEBUBBLES_PASSWORD", password, false);
    spdlog::info("BlueBubbles server configured: {}", url);
    json::object out{{"ok", true}};
    for (auto& [k, v] : status_fields(status)) out[k] = v;
    co_return net::Response::json(out);
  });

  r.post("/link", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"address", net::FieldType::String, true}});
    const std::string address =
        halvo::text::trimmed(std::string_view(body.at("address").as_string()));
    if (address.empty()) co_return net::Response::json({{"error", "address is required"}});
    // Changes the live setting as well as the stored one, so own_chat compares later messages with
    // the new address straight away.
    config::settings().BLUEBUBBLES_CHAT_ID = address;
    co_await store_channel_setting("BLUEBUBBLES_CHAT_ID", address, false);
    spdlog::info("iMessage address linked");
    co_return net::Response::json({{"ok", true}, {"linked_address", address}});
  });

  r.post("/disconnect", [](net::Request&) -> net::awaitable<net::Response> {
    auto& s = config::settings();
    // All three live values are emptied before the first suspension; from then on /status reports
    // unconfigured and own_chat matches nobody.
    s.BLUEBUBBLES_URL.clear();
    s.BLUEBUBBLES_PASSWORD.clear();
    s.BLUEBUBBLES_CHAT_ID.clear();
    for (const char* key : {"BLUEBUBBLES_URL", "BLUEBUBBLES_PASSWORD", "BLUEBUBBLES_CHAT_ID"})
      co_await store_channel_setting(key, "", true);
    spdlog::info("BlueBubbles disconnected");
    co_return net::Response::json({{"ok", true}});
  });

  // The key in the address is checked by the token middleware's webhook table.
  r.post("/inbound", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::value event = req.json();
    // Stands in for a body that is not an object, so e can be a reference in both cases; the type
    // then reads as empty and the event is acknowledged and ignored. Both event and empty must
    // live as long as e.
    const json::object empty;
    const auto& e = event.is_object() ? event.as_object() : empty;
    if (bluebubbles_text(e, "type") != "new-message") co_return net::Response::json({{"ok", true}});
    json::object data;
    if (const auto* d = e.if_contains("data"); d && d->is_object()) data = d->as_object();
    if (const auto* mine = data.if_contains("isFromMe"); mine && mine->is_bool() && mine->as_bool())
      co_return net::Response::json({{"ok", true}});
    IncomingIMessage m;
    m.text = halvo::text::trimmed(bluebubbles_text(data, "text"));
    if (const auto* h = data.if_contains("handle"); h && h->is_object()) {
      m.sender = bluebubbles_text(h->as_object(), "address");
      m.sender_name = bluebubbles_text(h->as_object(), "firstName");
    }
    if (m.sender_name.empty()) m.sender_name = m.sender;
    // Only the first listed chat supplies the guid; without one the message still goes on.
    if (const auto* c = data.if_contains("chats"); c && c->is_array() && !c->as_array().empty())
      if (const auto& first = c->as_array().front(); first.is_object())
        m.chat_guid = bluebubbles_text(first.as_object(), "guid");
    // Either a sender or a text is enough to go on: a message with a sender but no text is later
    // shown as "(media)".
    if (m.sender.empty() && m.text.empty()) co_return net::Response::json({{"ok", true}});
    spdlog::info("iMessage from {}: {}", m.sender, std::string(utils::utf8_prefix(m.text, 80)));
    // The message is moved away here, so anything that reads it, like the log line above, has to
    // come first. The reply does not wait for the processing.
    net::spawn("bluebubbles_inbound", process_imessage(std::move(m)));
    co_return net::Response::json({{"ok", true}});
  });

  return r;
}

}  // namespace vexo::routers
