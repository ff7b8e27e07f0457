// YouTube Music's connection: its state, the pasted request headers of a signed-in page, and
// disconnecting. The status reports two flags only; the headers never leave the backend.
#include "vexo/integrations/youtube_music.h"
#include "net/validate.h"
#include "vexo/routers/routers.h"

#include <spdlog/spdlog.h>

namespace vexo::routers {

namespace json = boost::json;

net::Router youtube_music_router() {
  net::Router r("/api/youtube-music");

  r.get("/status", [](net::Request&) -> net::awaitable<net::Response> {
    auto& c = integrations::get_youtube_music_client();
    // The flags are read only after loading has finished; otherwise a stored connection could be
    // reported as absent.
    co_await c.ensure_loaded();
    co_return net::Response::json({{"configured", c.is_configured()}, {"authenticated", c.is_authenticated()}});
  });

  r.post("/auth-headers", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"headers_raw", net::FieldType::String, true}});
    const std::string raw(body.at("headers_raw").as_string());
    auto& c = integrations::get_youtube_music_client();
    co_await c.ensure_loaded();
    json::object answer;
    std::string failure;
    // Saving shares the try with the setup, so a failed save is answered as an error too, although
    // the client has already taken the headers by then. The answer from the setup is dropped in
    // that case.
    try {
      answer = c.setup_with_headers(raw);
      co_await c.save_tokens_to_db();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      spdlog::warn("YouTube Music connect failed: {}", failure);
      // A failed connection is reported in the body under "error", with the exception's own text,
      // for the page to show.
      co_return net::Response::json({{"error", failure}});
    }
    co_return net::Response::json(answer);
  });

  r.post("/disconnect", [](net::Request&) -> net::awaitable<net::Response> {
    auto& c = integrations::get_youtube_music_client();
    co_await c.clear_tokens();
    co_return net::Response::json({{"success", true}});
  });

  return r;
}

}  // namespace vexo::routers
