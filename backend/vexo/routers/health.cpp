// The health router: the liveness answer, the in-memory conversations, the subprocesses that
// tools started, the chats the interface reports as streaming, and the interface's errors.
#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <limits>

#include "net/log_text.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/database/db.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/common.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/subprocess_registry.h"

namespace vexo::routers {
namespace json = boost::json;

namespace {

// Wall-clock seconds with their fraction, used to stamp `last_seen` of the active chats.
double now_seconds() {
  return std::chrono::duration<double>(net::system_now().time_since_epoch()).count();
}

// Turns an unknown id into a 404, so the caller may use the context without a null check.
AgentContextPtr find_sequence(const net::Request& req) {
  auto ctx = sessions().find(req.path_param("sequence_id"));
  if (!ctx) throw net::HttpError(404, texts::kSequenceNotFound);
  return ctx;
}

// A client-supplied value as log text: a string as it is, anything else as JSON.
std::string as_text(const json::object& body, std::string_view key, std::string_view fallback) {
  // The fallback stands for an absent key alone: an explicit null is serialized and comes out as
  // "null", and {"code":5} as that same JSON text.
  const auto* v = body.if_contains(key);
  if (!v) return std::string(fallback);
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

// The body's conversation id; one longer than any the interface makes is refused (422), so the
// tokenless chat-status routes cannot fill memory with long keys.
std::string conversation_id(const json::object& body) {
  // get_string does not check the kind, so the body must already have passed validate_body with
  // `conversation_id` as a required string.
  const auto& id = body.at("conversation_id").get_string();
  // The length counts bytes, and an id exactly at the limit is still accepted.
  if (id.size() > kMaxActiveChatIdLength) {
    // A list with one entry, located by "body" and the field name, is the form validation errors
    // take, so the interface can read this 422 like the others.
    json::object e{{"type", "string_too_long"},
                   {"loc", json::array{"body", "conversation_id"}},
                   {"msg", "String should have at most 256 characters"},
                   {"input", id},
                   {"ctx", json::object{{"max_length", kMaxActiveChatIdLength}}}};
    throw net::HttpError(422, json::value(json::array{e}));
  }
  return std::string(id);
}

}  // namespace

// The handlers capture nothing. What they share lives behind sessions(), active_chats() and the
// subprocess registry, so routers built separately still work on the same state.
net::Router health_router() {
  net::Router r;
  r.get("/", [](net::Request&) -> net::awaitable<net::Response> {
    boost::json::object body;
    body["service"] = kAppTitle;
    body["version"] = kAppVersion;
    // An empty text means the startup check found nothing. Damage changes `status` and adds
    // `database`, but the request itself still succeeds, so a caller has to read the body to
    // notice it.
    const std::string& damage = database::startup_check_failure();
    body["status"] = damage.empty() ? "healthy" : "degraded";
    body["time"] = utc_now_iso();
    if (!damage.empty()) body["database"] = "quick check failed: " + damage;
    co_return net::Response::json(body);
  });

  r.get("/sequences", [](net::Request&) -> net::awaitable<net::Response> {
    json::array list;
    // Nothing is awaited inside the loop, so the handler cannot be suspended halfway through the
    // table. Only the number of messages is sent; the messages themselves come from the route for
    // one sequence.
    for (const auto& [id, ctx] : sessions()) {
      list.push_back(json::object{{"id", id},
                                  {"message_count", ctx->messages.size()},
                                  {"is_paused", ctx->is_paused},
                                  {"agent_name", ctx->agent_name}});
    }
    co_return net::Response::json(json::object{{"sequences", std::move(list)}});
  });

  r.get("/sequences/{sequence_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto ctx = find_sequence(req);
    co_return net::Response::json(json::object{{"id", req.path_param("sequence_id")},
                                               {"messages", ctx->messages},
                                               {"is_paused", ctx->is_paused},
                                               {"agent_name", ctx->agent_name}});
  });

  r.del("/sequences/{sequence_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    // The reply needs the id after the entry is gone, so it is kept here.
    const std::string id = req.path_param("sequence_id");
    // The result of erase decides the answer, so deleting the same sequence twice gives a 404 the
    // second time.
    if (!sessions().erase(id)) throw net::HttpError(404, texts::kSequenceNotFound);
    co_return net::Response::json(json::object{{"deleted", id}});
  });

  r.get("/api/scripts/running", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(json::object{{"running", tools::list_active()}});
  });

  r.post("/api/scripts/kill", [](net::Request& req) -> net::awaitable<net::Response> {
    // `pid` is optional, yet read with at() below, which throws on a missing key: this relies on
    // validate_body filling in a field that was left out.
    const auto body = net::validate_body(req, {{"pid", net::FieldType::Int}});
    std::int64_t killed = 0;
    // With a number one subprocess is meant; without one, all tracked subprocesses are.
    if (const auto& pid = body.at("pid"); pid.is_int64()) {
      const auto n = pid.get_int64();
      // The range is checked before the cast to int: 4294967297 could otherwise turn into pid 1.
      // Zero and negative numbers are kept out because POSIX kill gives them a meaning for whole
      // process groups. When the check fails, kill_one is not called and the answer is 0.
      const bool tracked_pid = n > 0 && n <= std::numeric_limits<int>::max();
      killed = tracked_pid && co_await tools::kill_one(static_cast<int>(n)) ? 1 : 0;
    } else {
      killed = co_await tools::kill_all();
    }
    co_return net::Response::json(json::object{{"killed", killed}});
  });

  r.post("/api/status/chat-begin", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"conversation_id", net::FieldType::String, true},
                                               {"title", net::FieldType::String}});
    std::string title;
    if (const auto& t = body.at("title"); t.is_string())
      title = halvo::text::trimmed(t.get_string());
    // A missing, null or blank title ends up empty here, since trimming "   " leaves nothing.
    if (title.empty()) title = texts::kDefaultChatTitle;
    // conversation_id may throw its 422 while the arguments are built, so nothing is remembered
    // for a refused id. Beginning a chat that is already known starts it over with the new title
    // and the phase "generating".
    remember_active_chat(conversation_id(body), ActiveChat{title, "generating", now_seconds()},
                         now_seconds());
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.post("/api/status/chat-beat", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"conversation_id", net::FieldType::String, true},
                                               {"phase", net::FieldType::String}});
    auto& chats = active_chats();
    auto it = chats.find(conversation_id(body));
    // A beat does not create an entry: `ok` false tells the interface that the chat has to be
    // begun first.
    if (it == chats.end()) co_return net::Response::json(json::object{{"ok", false}});
    // The time is refreshed by every accepted beat, including one without a phase.
    it->second.last_seen = now_seconds();
    // A missing or empty phase keeps the earlier one; a long one is cut to the limit.
    if (const auto& phase = body.at("phase"); phase.is_string() && !phase.get_string().empty())
      it->second.phase = clip_utf8(phase.get_string(), kMaxActiveChatPhaseLength);
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.post("/api/status/chat-end", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"conversation_id", net::FieldType::String, true}});
    // Whether an entry existed is ignored, so ending a chat twice is answered alike.
    active_chats().erase(conversation_id(body));
    co_return net::Response::json(json::object{{"ok", true}});
  });

  r.post("/api/client-error", [](net::Request& req) -> net::awaitable<net::Response> {
    // No field is declared, so any object passes and its members stay readable for as_text; a body
    // that is not an object gets a 422.
    const auto body = net::validate_body(req, {});
    // The three texts come from the client, so each goes through log_safe before it is written.
    spdlog::error("[CLIENT] {}: {} (conversation={})",
                  net::log_safe(as_text(body, "source", "unknown")),
                  net::log_safe(as_text(body, "error", "")),
                  net::log_safe(as_text(body, "conversation_id", "")));
    co_return net::Response::json(json::object{{"ok", true}});
  });

  return r;
}

}  // namespace vexo::routers
