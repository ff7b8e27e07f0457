// The coding routes: a chat with the coding-agent server streamed back as NDJSON, and the
// routes that manage an application's coding-agent sessions. Each turns into calls to the
// server for the application's folder (WORKSPACE_DIR/applications/<app>).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <variant>

#include "net/client.h"
#include "net/validate.h"
#include "vexo/coding/chat_relay.h"
#include "vexo/coding/opencode_manager.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/routers.h"
#include "vexo/utils/channel_locks.h"

namespace vexo::routers {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using coding::OpencodeCallError;
using coding::OpencodeStartError;
using coding::path_segment;

constexpr auto kCodingCallTimeout = std::chrono::seconds(10);
// For the calls that fetch a session's messages or diff, or fork it.
constexpr auto kCodingLongCallTimeout = std::chrono::seconds(15);
constexpr auto kCodingPromptTimeout = std::chrono::seconds(60);
// Counted in UTF-8 characters, not bytes; see coding_first_chars.
constexpr std::size_t kCodingTitleChars = 80;

// The chats of one session run one at a time.
utils::ChannelLockMap& coding_session_locks() {
  // Built on first use and keyed by session id, so chats on different sessions do not hold each
  // other up.
  static utils::ChannelLockMap locks;
  return locks;
}

// The application folder named by the path, made when missing. A name that is not one folder
// name (or that could not travel in a header) is refused before anything else happens.
fs::path coding_app_folder(const net::Request& req) {
  const std::string app = req.path_param("app");
  // The name becomes one path component: with "..", the folder below would be WORKSPACE_DIR itself
  // instead of one inside applications.
  bool bad = app.empty() || app == "." || app == ".." || app.find('/') != std::string::npos ||
             app.find('\\') != std::string::npos;
  // The bytes are read as unsigned so that UTF-8 letters pass: the byte 0xC3 is 195 here, but
  // would be negative as a signed char and fall below 0x20.
  for (unsigned char c : app) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) throw net::HttpError(400, "Invalid app name");
  const fs::path folder = config::settings().WORKSPACE_DIR / "applications" / app;
  std::error_code ec;
  // With the error_code form a failed creation does not throw here; the path goes on to
  // resolve_folder either way.
  fs::create_directories(folder, ec);
  return coding::resolve_folder(folder);
}

// Starts the server for a route that needs it; a failure answers `status` (500, or 503 for the
// chat) with its message.
net::awaitable<void> start_coding_server(int status = 500) {
  // The text is carried out of the handler and thrown as an HttpError afterwards. Only a start
  // error is turned into `status`; any other exception passes through unchanged.
  std::string failure;
  try {
    co_await coding::get_opencode_manager().start();
  } catch (const OpencodeStartError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw net::HttpError(status, failure);
}

// One call to the server; unreachable answers 500.
net::awaitable<net::ClientResponse> coding_call(std::string method, std::string path, const fs::path& folder,
                                                std::optional<json::value> body, std::chrono::milliseconds timeout,
                                                std::vector<std::pair<std::string, std::string>> query = {}) {
  // Holds the text of a transport failure only. An answer with an error status is not a failure
  // here: it is returned, and the caller chooses between coding_answer, which throws for it, and
  // coding_answer_or, which hides it.
  std::string failure;
  try {
    co_return co_await coding::get_opencode_manager().call(std::move(method), std::move(path), folder,
                                                            std::move(body), timeout, std::move(query));
  } catch (const net::ClientError& e) {
    failure = e.what();
  }
  throw net::HttpError(500, "coding-agent server unreachable: " + failure);
}

// The server's answer as it is, or 500 for an error status.
json::value coding_answer(const net::ClientResponse& res) {
  if (!res.ok()) throw net::HttpError(500, OpencodeCallError(res.status, res.body).what());
  json::error_code ec;
  json::value v = json::parse(res.body, ec);
  // A success body that is not JSON, an empty one included, becomes a JSON string. Callers that
  // only want the check for an error status can therefore ignore the result.
  if (ec) return json::value(res.body);
  return v;
}

// The server's answer when it is a success, else `empty`.
json::value coding_answer_or(const net::ClientResponse& res, json::value empty) {
  // Stricter than coding_answer: any status but 200, even another success such as 204, gives
  // `empty`, and so does a body that does not parse. Callers pass an empty array or object, so a
  // client gets the shape it expects but cannot tell a failed call from an empty result.
  if (res.status != 200) return empty;
  json::error_code ec;
  json::value v = json::parse(res.body, ec);
  return ec ? empty : v;
}

json::value coding_ok() { return json::object{{"ok", true}}; }

// Epoch milliseconds as ISO 8601 UTC, or nothing for a missing or zero time.
std::optional<std::string> coding_iso_time(const json::value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double ms = v->to_number<double>();
  if (ms == 0) return std::nullopt;
  // Milliseconds are scaled to whole microseconds, the unit DbTime is built from: 1700000000123
  // becomes 1700000000123000. Fractions of a microsecond are cut off.
  return database::to_iso8601(database::DbTime(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000))));
}

// Cuts `s` after `n` UTF-8 characters without splitting one. A byte whose top two bits are 10
// continues a character, so only the others are counted, and the cut falls just before the
// character after the last one wanted. For "héy" and n = 2, h and the first byte of é make the
// count 2, the second byte of é is skipped, and y ends the text at three bytes, "hé".
std::string coding_first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// Turns one session object of the server into the row the client sees. The server's id and title
// are read as text, and message_count is a fixed 0 because no messages are fetched for it.
json::object coding_session_info(const json::object& s, const std::string& app) {
  const json::object& time = coding::member_object(s, "time");
  const auto created = coding_iso_time(time.if_contains("created"));
  auto updated = coding_iso_time(time.if_contains("updated"));
  // The update time falls back to the creation time and then to now, so updated_at is a text in
  // each case, while created_at can be null.
  if (!updated) updated = created;
  if (!updated) updated = database::to_iso8601(database::utc_now());
  std::string title = coding::member_text(s, "title");
  if (title.empty()) title = "(untitled)";
  return {{"session_id", coding::member_text(s, "id")},
          {"app", app},
          {"title", coding_first_chars(title, kCodingTitleChars)},
          {"created_at", created ? json::value(*created) : json::value(nullptr)},
          {"updated_at", *updated},
          {"message_count", 0}};
}

// Keeps the server's order, which the "last" route relies on when it takes the first row. An
// answer that is not an array gives an empty list, and elements that are not objects are skipped.
json::array coding_session_list(const json::value& answer, const std::string& app) {
  json::array out;
  if (!answer.is_array()) return out;
  for (const auto& s : answer.as_array()) {
    if (s.is_object()) out.push_back(coding_session_info(s.as_object(), app));
  }
  return out;
}

// Flattens the server's messages into rows: at most one for a message's text, followed by one for
// each of its tool parts. An assistant message with the parts "Hi", a tool call and " there" gives
// a row with the content "Hi there" and then a tool row, so the place of the call between the
// texts is not kept.
json::array coding_message_rows(const json::value& answer) {
  json::array rows;
  if (!answer.is_array()) return rows;
  for (const auto& m : answer.as_array()) {
    if (!m.is_object()) continue;
    const json::object& info = coding::member_object(m.as_object(), "info");
    const std::string role = coding::member_text(info, "role");
    const auto stamp = coding_iso_time(coding::member_object(info, "time").if_contains("created"));
    const json::value timestamp = stamp ? json::value(*stamp) : json::value(nullptr);
    const auto* parts_value = m.as_object().if_contains("parts");
    // A shared empty array gives both branches of the choice below an lvalue of the same type, so
    // `parts` refers to the message's own array instead of a copy.
    static const json::array kNoParts;
    const json::array& parts = parts_value && parts_value->is_array() ? parts_value->as_array() : kNoParts;
    // A message with another role gets no text row, but its tool parts are still listed by the
    // loop below.
    if (role == "user" || role == "assistant") {
      std::string content;
      std::string reasoning;
      for (const auto& p : parts) {
        if (!p.is_object()) continue;
        const std::string type = coding::member_text(p.as_object(), "type");
        if (type == "text") content += coding::member_text(p.as_object(), "text");
        if (type == "reasoning") reasoning += coding::member_text(p.as_object(), "text");
      }
      json::object row{{"role", role},
                       {"content", content},
                       {"timestamp", timestamp},
                       {"opencode_message_id", coding::member_or(info, "id", nullptr)}};
      // The key is present only when there is reasoning text, while `content` is there even when
      // empty.
      if (!reasoning.empty()) row["reasoning"] = reasoning;
      rows.push_back(std::move(row));
    }
    for (const auto& p : parts) {
      if (!p.is_object() || coding::member_text(p.as_object(), "type") != "tool") continue;
      const json::object& part = p.as_object();
      const json::object& state = coding::member_object(part, "state");
      std::string call_id = coding::member_text(part, "callID");
      // A part without a callID is known by its own id, so that the row still has something to
      // refer to.
      if (call_id.empty()) call_id = coding::member_text(part, "id");
      // Each member missing from the part or its state gets a default, so that a tool row has the
      // same keys whatever the server sent. A missing status reads as "completed".
      rows.push_back(json::object{{"role", "tool"},
                                  {"tool", coding::member_or(part, "tool", nullptr)},
                                  {"call_id", call_id},
                                  {"title", coding::member_or(state, "title", "")},
                                  {"input", coding::member_or(state, "input", json::object{})},
                                  {"output", coding::member_or(state, "output", "")},
                                  {"status", coding::member_or(state, "status", "completed")},
                                  {"error", coding::member_or(state, "error", nullptr)},
                                  {"timestamp", timestamp}});
    }
  }
  return rows;
}

// A list of lists of text, or 422 as the framework answers a body that fails validation.
void coding_check_answers(const json::object& body) {
  // Expects a body that validate_body has already passed, with `answers` present and an array;
  // only its elements are checked here. The check stops at the first bad one: [["a"], ["b", 3]] is
  // refused with the location body, answers, 1, 1.
  const json::value& answers = body.at("answers");
  auto refuse = [](json::array loc, std::string type, std::string msg, const json::value& input) {
    throw net::HttpError(422, json::array{json::object{
                                  {"type", type}, {"loc", loc}, {"msg", msg}, {"input", input}}});
  };
  const auto& list = answers.as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_array()) refuse({"body", "answers", i}, "list_type", "Input should be a valid list", list[i]);
    // Reached only for an array, since `refuse` throws.
    const auto& inner = list[i].as_array();
    for (std::size_t j = 0; j < inner.size(); ++j) {
      if (!inner[j].is_string())
        refuse({"body", "answers", i, j}, "string_type", "Input should be a valid string", inner[j]);
    }
  }
}

// The chat exchange, once the stream has begun. A failure ends the stream without a final line.
struct CodingChat {
  fs::path folder;
  // When unset, the manager picks or creates the session for the folder.
  std::optional<std::string> session_id;
  std::string message;
  // When unset, the prompt names no agent.
  std::optional<std::string> agent;
  // When unset or empty, the OPENCODE_MODEL setting is used.
  std::optional<std::string> model;
};

// How the relay stopped. Finished and WriteFailed end the chat quietly; run_coding_chat turns
// ServerEnded into an exception and, for Failed, throws the stored one again.
enum class RelayEnd { Finished, ServerEnded, WriteFailed, Failed };

// The events of the chat's session turned into lines until a final line, the end of the
// server, a failed write or an error (kept in `error`: a race with the client's leaving waits
// on, rather than ends at, a branch that throws). An event and those already queued behind it
// go out in one write.
net::awaitable<RelayEnd> relay_coding_events(const CodingChat& chat, coding::EventQueue& queue,
                                             coding::ChatRelay& relay, net::StreamWriter& w,
                                             std::exception_ptr& error) {
  auto& mgr = coding::get_opencode_manager();
  try {
    for (;;) {
      std::optional<json::value> event = queue.try_pop();
      // Waits only when nothing is queued. An empty result from pop means that the server has
      // ended, whereas an empty one from try_pop only means that the queue is empty for now.
      if (!event) event = co_await queue.pop();
      if (!event) co_return RelayEnd::ServerEnded;
      std::string out;
      bool finished = false;
      // Collects the lines of all events at hand into `out`. It stops at the final one, so events
      // queued behind that are not sent.
      while (event && !finished) {
        if (event->is_object()) {
          auto step = relay.handle(event->as_object());
          if (step.approve) {
            std::string failure;
            try {
              const json::value always = json::object{{"reply", "always"}};
              // The relay waits for this call before it goes on, so lines already gathered in
              // `out` are held back meanwhile, for up to kCodingCallTimeout.
              const auto r = co_await mgr.call("POST", "/permission/" + path_segment(step.approve->request_id) + "/reply",
                                               chat.folder, always, kCodingCallTimeout);
              if (!r.ok()) failure = OpencodeCallError(r.status, r.body).what();
            } catch (const net::ClientError& e) {
              failure = e.what();
            }
            if (failure.empty()) {
              spdlog::info("auto-approved permission — {} {}", json::serialize(step.approve->permission),
                           json::serialize(step.approve->patterns));
              // The approved line is added only after the server took the reply. A refused or
              // failed reply is logged instead, and the chat carries on with the event's other
              // lines.
              step.lines.push_back(relay.approved_line(*step.approve));
            } else {
              spdlog::warn("Failed to auto-approve permission: {}", failure);
            }
          }
          for (const auto& line : step.lines) out += line;
          finished = step.finished;
        }
        if (!finished) event = queue.try_pop();
      }
      if (!out.empty() && !co_await w.write(out)) co_return RelayEnd::WriteFailed;
      if (finished) co_return RelayEnd::Finished;
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_return RelayEnd::Failed;
}

// Runs one chat on an open stream: settle the session, take its lock, send the session id,
// subscribe to its events, send the prompt, then relay until an end. The HTTP status has already
// gone out, so refusals are sent as error lines rather than thrown as HttpError.
net::awaitable<void> run_coding_chat(const CodingChat& chat, net::StreamWriter& w) {
  auto& mgr = coding::get_opencode_manager();
  std::string sid;
  if (chat.session_id) {
    sid = *chat.session_id;
    spdlog::info("resuming session_id={}", sid);
  } else {
    sid = co_await mgr.get_or_create_session(chat.folder);
  }
  auto lock = utils::get_channel_lock(coding_session_locks(), sid);
  // A second chat on a busy session is turned away at once instead of queueing behind a run that
  // may be long. This must stay ahead of scoped_lock, which would wait.
  if (lock->is_locked()) {
    const std::string busy = coding::chat_line({{"type", "error"}, {"error", "Session is already processing a request"}});
    co_await w.write(busy);
    co_return;
  }
  auto held = co_await utils::scoped_lock(*lock);  // free: taken without a pause

  const std::string first = coding::chat_line({{"type", "session_id"}, {"session_id", sid}});
  if (!co_await w.write(first)) co_return;
  std::string subscriber = new_uuid4();
  std::erase(subscriber, '-');
  // Subscribing comes before the prompt, so that events sent while the prompt call is still
  // awaited are queued; later, the first ones could be missed.
  auto queue = mgr.subscribe_events(subscriber, sid, chat.folder);
  coding::ChatRelay relay(sid, config::settings().OPENCODE_AUTO_APPROVE);
  // Ends the subscription on each way out, exceptions included. It is declared after `relay` and
  // so destroyed first, which keeps the reference valid for the log line. The session lock was
  // taken earlier and is released last, so the next chat on this session starts after the old
  // subscription has ended.
  struct Unsubscribe {
    std::string id;
    const coding::ChatRelay& relay;
    ~Unsubscribe() {
      coding::get_opencode_manager().unsubscribe_events(id);
      spdlog::info("chat done — events={}, tool_calls={}, chars={}", relay.events(), relay.tool_calls(), relay.chars());
    }
  } unsubscribe{subscriber, relay};

  std::string model = chat.model.value_or("");
  if (model.empty()) model = config::settings().OPENCODE_MODEL;
  json::object prompt{{"parts", json::array{json::object{{"type", "text"}, {"text", chat.message}}}}};
  // With neither a requested nor a configured model, the prompt carries no model member at all.
  if (!model.empty()) prompt["model"] = json::object{{"providerID", "orbek"}, {"modelID", model}};
  if (chat.agent) prompt["agent"] = *chat.agent;
  spdlog::info("prompt_async — session={}, model=orbek/{}, agent={}", sid, model, chat.agent.value_or("None"));
  const auto res =
      co_await mgr.call("POST", "/session/" + path_segment(sid) + "/prompt_async", chat.folder, prompt, kCodingPromptTimeout);
  // Only 204 counts as accepted: the reply itself arrives through the events, not in this answer.
  // Any other status, even 200, ends the chat with an error line.
  if (res.status != 204) {
    spdlog::error("prompt_async failed ({}): {}", res.status, res.body);
    const std::string refused = coding::chat_line({{"type", "error"}, {"error", "Failed to send message: " + res.body}});
    co_await w.write(refused);
    co_return;
  }

  spdlog::info("waiting for events — session={}", sid);
  // The client's leaving is heard once for the whole exchange, not raced with every wait.
  using namespace boost::asio::experimental::awaitable_operators;
  std::exception_ptr error;
  // Whichever side finishes first cancels the other, and the operator returns once both are done,
  // so the locals passed by reference outlive the relay. Index 0 holds the relay's RelayEnd, index
  // 1 means that the client left.
  const auto end = co_await (relay_coding_events(chat, *queue, relay, w, error) || w.peer_gone());
  if (end.index() == 1) co_return;  // the client went away
  if (std::get<0>(end) == RelayEnd::ServerEnded) throw std::runtime_error("the coding-agent server ended during the chat");
  // Set only for RelayEnd::Failed. Thrown here, outside the race, the error reaches the caller.
  if (error) std::rethrow_exception(error);
}

net::awaitable<net::Response> coding_chat(net::Request& req) {
  auto body = net::validate_body(req, {{"message", net::FieldType::String, true},
                                       {"session_id", net::FieldType::String},
                                       {"agent", net::FieldType::String},
                                       {"model", net::FieldType::String}});
  // The stream function runs after this handler has returned, so what it needs is copied out of
  // the request into an object that it shares ownership of.
  auto chat = std::make_shared<CodingChat>();
  chat->folder = coding_app_folder(req);
  chat->message = std::string(body.at("message").as_string());
  auto opt = [&body](const char* key) -> std::optional<std::string> {
    // Relies on validate_body leaving a declared but omitted field in its result as a non-string
    // value, since `at` throws for a missing key.
    const auto& v = body.at(key);
    if (v.is_string()) return std::string(v.as_string());
    return std::nullopt;
  };
  chat->session_id = opt("session_id");
  chat->agent = opt("agent");
  chat->model = opt("model");
  // Started before the streamed response is made, while a failure can still be answered with a
  // status code.
  co_await start_coding_server(503);
  auto res = net::Response::streamed(
      [chat](net::StreamWriter& w) -> net::awaitable<void> { co_await run_coding_chat(*chat, w); },
      "application/x-ndjson");
  res.headers.set("Cache-Control", "no-cache");
  // Tells an nginx proxy not to buffer the response, so that lines reach the client as they are
  // written.
  res.headers.set("X-Accel-Buffering", "no");
  co_return res;
}

// `rest` brings its own leading slash, as in "/abort"; left empty, the path names the session
// itself, as the delete and rename routes need.
std::string coding_session_path(const net::Request& req, std::string_view rest = {}) {
  return "/session/" + path_segment(req.path_param("session_id")) + std::string(rest);
}

}  // namespace

// Each handler below resolves the folder first, so a bad app name gets its 400 before a body is
// checked or a server started. Routes whose answer may be empty go through coding_answer_or; those
// that change something mostly use coding_answer, so that a refusal by the server shows as a 500.
net::Router coding_router() {
  net::Router r("/coding");

  r.post("/{app}/chat", coding_chat);

  r.post("/{app}/sessions/{session_id}/abort", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    // Called for its check alone: an error status throws, and the body of a success is dropped for
    // a plain ok.
    coding_answer(co_await coding_call("POST", coding_session_path(req, "/abort"), folder, std::nullopt, kCodingCallTimeout));
    co_return net::Response::json(coding_ok());
  });

  r.post("/{app}/sessions/{session_id}/revert", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    const auto body = net::validate_body(req, {{"message_id", net::FieldType::String, true}});
    const std::string sid = req.path_param("session_id");
    const std::string mid(body.at("message_id").as_string());
    spdlog::info("revert request — app={}, session_id={}, message_id={}", req.path_param("app"), sid, mid);
    std::string failure;
    json::value result;
    try {
      result = co_await coding::get_opencode_manager().revert_session_message(folder, sid, mid);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      spdlog::error("revert failed — {}", failure);
      throw net::HttpError(500, failure);
    }
    spdlog::info("revert success — result={}", json::serialize(result));
    co_return net::Response::json(result);
  });

  r.post("/{app}/sessions/{session_id}/permission/{request_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    const auto body = net::validate_body(req, {{"reply", net::FieldType::String, true}, {"message", net::FieldType::String}});
    json::object reply{{"reply", body.at("reply")}};
    // An absent or empty message is left out of the reply rather than sent as null or "".
    if (const auto& m = body.at("message"); m.is_string() && !m.as_string().empty()) reply["message"] = m;
    // The server finds the request by its id alone; the session id in the route is not passed on.
    // The question routes below work the same way.
    coding_answer(co_await coding_call("POST", "/permission/" + path_segment(req.path_param("request_id")) + "/reply",
                                       folder, reply, kCodingCallTimeout));
    co_return net::Response::json(coding_ok());
  });

  r.post("/{app}/sessions/{session_id}/question/{request_id}/reply",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const auto folder = coding_app_folder(req);
           const auto body = net::validate_body(req, {{"answers", net::FieldType::Array, true}});
           coding_check_answers(body);
           // Built anew with the one member, so other keys in the client's body do not reach the
           // server.
           const json::value answers = json::object{{"answers", body.at("answers")}};
           coding_answer(co_await coding_call("POST",
                                              "/question/" + path_segment(req.path_param("request_id")) + "/reply",
                                              folder, answers, kCodingCallTimeout));
           co_return net::Response::json(coding_ok());
         });

  r.post("/{app}/sessions/{session_id}/question/{request_id}/reject",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const auto folder = coding_app_folder(req);
           coding_answer(co_await coding_call("POST",
                                              "/question/" + path_segment(req.path_param("request_id")) + "/reject",
                                              folder, std::nullopt, kCodingCallTimeout));
           co_return net::Response::json(coding_ok());
         });

  r.post("/{app}/sessions", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    std::string failure;
    std::string sid;
    try {
      // No separate start is needed here: create_session reports a failed start itself, and that
      // becomes a 503 below.
      sid = co_await coding::get_opencode_manager().create_session(folder);
    } catch (const OpencodeStartError& e) {
      failure = e.what();
    }
    if (!failure.empty()) throw net::HttpError(503, failure);
    // The row is made up here rather than read from the server, with one clock reading for both
    // times so that they match.
    const std::string now = database::to_iso8601(database::utc_now());
    co_return net::Response::json(json::object{{"session_id", sid},
                                               {"app", req.path_param("app")},
                                               {"title", "(new conversation)"},
                                               {"created_at", now},
                                               {"updated_at", now},
                                               {"message_count", 0}});
  });

  r.get("/{app}/sessions", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    const auto res = co_await coding_call("GET", "/session", folder, std::nullopt, kCodingCallTimeout);
    co_return net::Response::json(coding_session_list(coding_answer_or(res, json::array{}), req.path_param("app")));
  });

  r.get("/{app}/sessions/last", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    const auto res = co_await coding_call("GET", "/session", folder, std::nullopt, kCodingCallTimeout);
    const auto list = coding_session_list(coding_answer_or(res, json::array{}), req.path_param("app"));
    // A failed listing also ends here, because coding_answer_or has turned it into an empty array.
    if (list.empty()) throw net::HttpError(404, "No sessions found for app: " + req.path_param("app"));
    co_return net::Response::json(list.front());
  });

  r.get("/{app}/sessions/status", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    const auto res = co_await coding_call("GET", "/session/status", folder, std::nullopt, kCodingCallTimeout);
    co_return net::Response::json(coding_answer_or(res, json::object{}));
  });

  r.get("/{app}/sessions/{session_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    // An error status from the server, for instance for an id it does not know, gives an empty
    // message list and not an error.
    const auto res = co_await coding_call("GET", coding_session_path(req, "/message"), folder, std::nullopt, kCodingLongCallTimeout);
    co_return net::Response::json(json::object{{"session_id", req.path_param("session_id")},
                                               {"app", req.path_param("app")},
                                               {"messages", coding_message_rows(coding_answer_or(res, json::array{}))}});
  });

  r.del("/{app}/sessions/{session_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    coding_answer(co_await coding_call("DELETE", coding_session_path(req), folder, std::nullopt, kCodingCallTimeout));
    co_return net::Response::json(json::object{{"ok", true}, {"session_id", req.path_param("session_id")}});
  });

  r.get("/{app}/sessions/{session_id}/diff", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    // Read before the server is started, so a request without the parameter is refused without
    // that cost.
    const std::string message_id = net::query_required(req, "message_id");
    co_await start_coding_server();
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back("messageID", message_id);
    const auto res = co_await coding_call("GET", coding_session_path(req, "/diff"), folder, std::nullopt,
                                          kCodingLongCallTimeout, std::move(query));
    co_return net::Response::json(coding_answer_or(res, json::array{}));
  });

  r.post("/{app}/sessions/{session_id}/fork", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    json::object body;
    // The body is optional, and an empty one skips validation, leaving `body` without the key;
    // that is why the lookup below uses if_contains and not `at`.
    if (!req.body.empty()) body = net::validate_body(req, {{"message_id", net::FieldType::String}});
    json::object fork;
    // Renamed to the server's spelling. Without a message id an empty object is sent.
    if (const auto* m = body.if_contains("message_id"); m && m->is_string()) fork["messageID"] = *m;
    co_await start_coding_server();
    co_return net::Response::json(
        coding_answer(co_await coding_call("POST", coding_session_path(req, "/fork"), folder, fork, kCodingLongCallTimeout)));
  });

  r.patch("/{app}/sessions/{session_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    const auto body = net::validate_body(req, {{"title", net::FieldType::String, true}});
    co_await start_coding_server();
    const json::value title = json::object{{"title", body.at("title")}};
    // Returns the server's own session object, not the row shape that coding_session_info builds
    // for the lists.
    co_return net::Response::json(
        coding_answer(co_await coding_call("PATCH", coding_session_path(req), folder, title, kCodingCallTimeout)));
  });

  r.post("/{app}/sessions/{session_id}/unrevert", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    coding_answer(co_await coding_call("POST", coding_session_path(req, "/unrevert"), folder, std::nullopt, kCodingCallTimeout));
    co_return net::Response::json(coding_ok());
  });

  r.get("/{app}/agents", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    co_await start_coding_server();
    const auto res = co_await coding_call("GET", "/agent", folder, std::nullopt, kCodingCallTimeout);
    const json::value all = coding_answer_or(res, json::array{});
    json::array agents;
    if (all.is_array()) {
      for (const auto& a : all.as_array()) {
        if (!a.is_object()) continue;
        const std::string name = coding::member_text(a.as_object(), "name");
        // Leaves out subagents and three agents by name, whatever their mode: "title" is dropped
        // even as a primary agent, while a primary "build" is kept and passed on unchanged.
        if (coding::member_text(a.as_object(), "mode") == "subagent" || name == "title" || name == "summary" ||
            name == "compaction")
          continue;
        agents.push_back(a);
      }
    }
    co_return net::Response::json(agents);
  });

  r.get("/{app}/files/search", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto folder = coding_app_folder(req);
    const std::string q = net::query_string(req, "q").value_or("");
    // An empty search is answered without starting the server.
    if (q.empty()) co_return net::Response::json(json::array{});
    co_await start_coding_server();
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back("query", q);
    const auto res = co_await coding_call("GET", "/find/file", folder, std::nullopt, kCodingCallTimeout, std::move(query));
    co_return net::Response::json(coding_answer_or(res, json::array{}));
  });

  return r;
}

}  // namespace vexo::routers
