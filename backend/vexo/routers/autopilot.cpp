// Handing a paused worker task back to the cloud's own runner.
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/log_text.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/auth_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/routers.h"

#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace vexo::routers {

namespace json = boost::json;

// Registers the one route that asks the cloud to go on with a paused task. The handler checks the
// sign-in, picks a token, sends the optional message along and passes the cloud's JSON answer
// back. A missing sign-in or token ends in 403 before anything is sent.
net::Router autopilot_router() {
  net::Router r("/api/autopilot");

  r.post("/tasks/{task_id}/resume", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string task_id = req.path_param("task_id");
    std::string message;
    // The message is optional: a blank body skips validation and leaves it empty, which later
    // sends a bare {}.
    if (!halvo::text::trimmed(req.body).empty()) {
      auto body = net::validate_body(req, {{"message", net::FieldType::String}});
      if (const auto& m = body.at("message"); m.is_string()) message = std::string(m.as_string());
    }
    auto& auth = llm::get_halvo_auth_client();
    if (!auth.is_authenticated()) throw net::HttpError(403, "Not connected to Halvo");
    std::string access;
    // A failed refresh is only logged, because the client may still hold a Supabase token; the
    // request is refused below when neither token is there.
    try {
      access = co_await auth._ensure_token();
    } catch (const std::exception& e) {
      spdlog::warn("Could not refresh the account token: {}", net::log_safe(e.what()));
    }
    // The Supabase token wins; the account token is used only when that one is empty.
    const std::string token = !auth.supabase_token().empty() ? auth.supabase_token() : access;
    if (token.empty()) throw net::HttpError(403, "No auth token available");

    // Trailing slashes are cut so that the path appended below does not start with a double one.
    std::string base = config::settings().HALVO_BACKEND_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    net::ClientRequest call;
    call.method = "POST";
    // The id goes into the path percent-encoded: it cannot add segments or a query.
    call.url = base + "/workers/tasks/" + boost::urls::encode(task_id, boost::urls::unreserved_chars) + "/resume";
    call.headers.set("Authorization", "Bearer " + token);
    call.headers.set("Content-Type", "application/json");
    call.body = message.empty() ? "{}" : json::serialize(json::object{{"message", message}});
    call.timeout = std::chrono::seconds(30);
    net::ClientResponse answer;
    try {
      answer = co_await net::http_client().fetch(std::move(call));
    } catch (const net::ClientError& e) {
      spdlog::warn("Resume task {}: could not reach the cloud: {}", net::log_safe(task_id), e.what());
      throw net::HttpError(502, "Could not reach Orbek backend");
    }
    if (!answer.ok()) {
      spdlog::warn("Resume task {} failed: {}", net::log_safe(task_id), answer.status);
      // The cloud's own status is passed on, while a failed fetch is answered with 502 above.
      throw net::HttpError(answer.status, "Orbek backend error: " + text_head(answer.body, 200));
    }
    co_return net::Response::json(answer.json());
  });

  return r;
}

}  // namespace vexo::routers
