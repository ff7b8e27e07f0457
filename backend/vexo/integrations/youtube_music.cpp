/*
 * Sends JSON posts to the YouTube Music web endpoints and turns the answers into plain objects
 * through the ytm parsers. Searches and playlist operations first await ensure_loaded(), which
 * brings the stored headers into auth_headers_; whether that string is empty decides if the client
 * counts as signed in. Single requests go straight to call(), while searches and track lists go
 * through paged(), which repeats call() along the continuation tokens. Database and sealing work
 * runs inside net::offload, and the lambdas given to it never touch the members.
 */
#include "vexo/integrations/youtube_music.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "net/client.h"
#include "net/runtime.h"
#include "vexo/automation/env_settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/integrations/youtube_music_parse.h"
#include "vexo/security/credential_store.h"

namespace vexo::integrations {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr int kMaxPages = 3;

std::string music_host() { return automation::env_setting("YOUTUBE_MUSIC_HOST", "music.youtube.com"); }

// Trailing slashes are cut because call() adds its own: a base ending in "/v1//" becomes "/v1",
// and a search then goes to "/v1/search".
std::string api_url() {
  std::string base =
      automation::env_setting("YOUTUBE_MUSIC_API_URL", "https://music.youtube.com/youtubei/v1");
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The version is built from the current UTC day: a day printed as 20300102 gives
// "1.20300102.01.00". The buffer has room for the eight digits and the terminator.
std::string client_version() {
  const auto now = std::chrono::system_clock::to_time_t(net::system_now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  return std::string("1.") + day + ".01.00";
}

// Takes the message from {"error": {"message": ...}} in the body. A body that does not parse falls
// back to the HTTP reason, while valid JSON without that field leaves the message empty.
std::string service_error(const net::ClientResponse& res) {
  std::string message;
  try {
    const auto v = res.json();
    const auto* e = v.is_object() ? v.get_object().if_contains("error") : nullptr;
    const auto* m = e && e->is_object() ? e->get_object().if_contains("message") : nullptr;
    if (m && m->is_string()) message = std::string(m->get_string());
  } catch (const std::exception&) {
    message = res.reason;
  }
  return "YouTube Music request failed: HTTP " + std::to_string(res.status) + ": " + message;
}

std::string stored_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// Clearing loaded_ as well makes the next ensure_loaded() read the row again.
void YouTubeMusicClient::reset_for_tests() {
  auth_headers_.clear();
  loaded_ = false;
}

// Changes the memory only; the headers outlive the process once save_tokens_to_db() has run.
// Parsing throws before the assignment, so a refused block leaves the earlier headers in place.
json::object YouTubeMusicClient::setup_with_headers(const std::string& raw) {
  const json::object kept = ytm::parse_pasted_headers(raw);
  auth_headers_ = json::serialize(kept);
  return json::object{{"success", true}};
}

asio::awaitable<void> YouTubeMusicClient::save_tokens_to_db() {
  // The worker reads this copy, never auth_headers_, which the loop thread may change meanwhile.
  // Capturing it by reference works because the coroutine frame holds it until the offload is
  // done.
  const std::string headers = auth_headers_;
  co_await net::offload([&headers] {
    // load_tokens_from_db() passes the same row name to open_credential; keep the two equal.
    const std::string sealed = security::seal_credential(headers, kYoutubeMusicRow);
    auto session = database::get_session();
    auto stmt = session.prepare(
        "INSERT INTO appsetting (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    stmt.bind(1, kYoutubeMusicRow).bind(2, sealed);
    stmt.run();
    session.commit();
  });
}

asio::awaitable<void> YouTubeMusicClient::load_tokens_from_db() {
  // A missing row and an empty value both come back as nullopt, and the headers in memory then
  // stay as they are. The member is assigned only after the await, not in the worker.
  const auto value = co_await net::offload([]() -> std::optional<std::string> {
    auto session = database::get_session();
    auto stmt = session.prepare("SELECT value FROM appsetting WHERE key = ?");
    stmt.bind(1, kYoutubeMusicRow);
    if (!stmt.step()) return std::nullopt;
    const std::string stored = stmt.column_text(0);
    if (stored.empty()) return std::nullopt;
    return security::open_credential(stored, kYoutubeMusicRow);
  });
  loaded_ = true;
  if (value && !value->empty()) {
    auth_headers_ = *value;
    spdlog::info("YouTube Music auth headers loaded from DB");
  }
}

asio::awaitable<void> YouTubeMusicClient::ensure_loaded() {
  if (loaded_) co_return;
  // Set before the await, so a failed load is logged once and not tried again by later calls; the
  // client then goes on without stored headers.
  loaded_ = true;
  try {
    co_await load_tokens_from_db();
  } catch (const std::exception& e) {
    spdlog::warn("YouTube Music headers could not be loaded: {}", e.what());
  }
}

asio::awaitable<void> YouTubeMusicClient::clear_tokens() {
  // Memory is cleared before the row, so the client is signed out at once, even if the delete
  // throws. Setting loaded_ keeps a later ensure_loaded() from reading the row back.
  auth_headers_.clear();
  loaded_ = true;
  co_await net::offload([] {
    auto session = database::get_session();
    auto stmt = session.prepare("DELETE FROM appsetting WHERE key = ?");
    stmt.bind(1, kYoutubeMusicRow);
    stmt.run();
    session.commit();
  });
}

// Sends one request and returns its parsed answer; a status that is not ok becomes a
// std::runtime_error. The arguments are taken by value because the coroutine suspends during the
// fetch and must own them.
asio::awaitable<json::value> YouTubeMusicClient::call(std::string endpoint, json::object body,
                                                      bool signed_in, std::string continuation) {
  json::object client;
  client["clientName"] = "WEB_REMIX";
  client["clientVersion"] = client_version();
  client["hl"] = "en";
  json::object context;
  context["client"] = std::move(client);
  body["context"] = std::move(context);

  const std::string origin = "https://" + music_host();
  net::ClientRequest req;
  req.method = "POST";
  req.url = api_url() + "/" + endpoint + "?alt=json";
  if (!continuation.empty()) {
    // Everything outside the unreserved characters is percent-encoded, so a token ending in "=" is
    // sent with "%3D" and cannot break up the query.
    const std::string token = boost::urls::encode(continuation, boost::urls::unreserved_chars);
    req.url += "&ctoken=" + token + "&continuation=" + token + "&type=next";
  }
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Origin", origin);
  req.headers.set("X-Origin", origin);
  // Both conditions are needed: signed_in is the caller's wish, and without headers there is
  // nothing to parse. Cookie and X-Goog-AuthUser are set without a check because
  // parse_pasted_headers() refuses a block that lacks them; the two optional headers are sent only
  // when present.
  if (signed_in && !auth_headers_.empty()) {
    const json::object h = json::parse(auth_headers_).as_object();
    const std::string cookie = stored_text(h, "cookie");
    req.headers.set("Cookie", cookie);
    req.headers.set("X-Goog-AuthUser", stored_text(h, "x-goog-authuser"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         net::system_now().time_since_epoch()).count();
    // The hash covers the time and the origin, so it is made anew for each request and must use
    // the same string as the Origin headers above.
    req.headers.set("Authorization", ytm::sapisid_hash(now, ytm::sapisid_of(cookie), origin));
    if (const auto ua = stored_text(h, "user-agent"); !ua.empty()) req.headers.set("User-Agent", ua);
    if (const auto vid = stored_text(h, "x-goog-visitor-id"); !vid.empty())
      req.headers.set("X-Goog-Visitor-Id", vid);
  }
  req.body = json::serialize(body);
  req.timeout = std::chrono::seconds(30);
  const auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) throw std::runtime_error(service_error(res));
  co_return res.json();
}

// Collects items until the token runs out, the limit is reached or kMaxPages requests are done.
// With limit 50 and pages of 20 items it gathers 20, 40, then 60, and returns the first 50.
asio::awaitable<std::vector<json::object>> YouTubeMusicClient::paged(
    std::string endpoint, json::object first, int limit, ytm::Page (*parse)(const json::value&)) {
  // Signed in when possible: the service answers a signed-in user with their own view.
  const bool signed_in = is_authenticated();
  std::vector<json::object> out;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    // Only the first request carries the caller's body. Later ones start from an empty object, to
    // which call() adds the context, and name their page by the token in the URL.
    json::object request = page == 0 ? first : json::object();
    const json::value answer = co_await call(endpoint, std::move(request), signed_in, token);
    auto p = parse(answer);
    for (auto& item : p.items) out.push_back(std::move(item));
    token = p.continuation;
    if (token.empty() || static_cast<int>(out.size()) >= limit) break;
  }
  // The clamp matters for a negative limit, which would turn into a huge size when cast; it gives
  // an empty list instead.
  if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(std::max(limit, 0)));
  co_return out;
}

asio::awaitable<std::vector<json::object>> YouTubeMusicClient::search(std::string query,
                                                                      std::string filter, int limit) {
  co_await ensure_loaded();
  json::object body;
  body["query"] = query;
  if (!filter.empty()) {
    // A filter that search_params() does not know is dropped, and the search runs unfiltered.
    if (const auto params = ytm::search_params(filter)) body["params"] = std::string(*params);
  }
  co_return co_await paged("search", std::move(body), limit, &ytm::parse_search);
}

// Makes a single request and follows no continuation, so `limit` can only shorten what the first
// answer holds. Signed out, it returns an empty list without a request.
asio::awaitable<std::vector<json::object>> YouTubeMusicClient::get_playlists(int limit) {
  co_await ensure_loaded();
  if (!is_authenticated()) co_return std::vector<json::object>{};
  json::object body;
  body["browseId"] = "FEmusic_liked_playlists";
  const json::value answer = co_await call("browse", std::move(body), true, "");
  auto out = ytm::parse_playlists(answer);
  if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(std::max(limit, 0)));
  co_return out;
}

// An empty string means either that nobody is signed in or that the answer had no playlistId; an
// HTTP failure throws from call().
asio::awaitable<std::string> YouTubeMusicClient::create_playlist(std::string title,
                                                                 std::string description,
                                                                 std::string privacy) {
  co_await ensure_loaded();
  if (!is_authenticated()) co_return std::string();
  json::object body;
  body["title"] = title;
  body["description"] = description;
  body["privacyStatus"] = privacy;
  const json::value answer = co_await call("playlist/create", std::move(body), true, "");
  co_return answer.is_object() ? stored_text(answer.get_object(), "playlistId") : std::string();
}

namespace {

// What a playlist edit answers when nobody is signed in.
json::value signed_out_edit() { return json::object{{"status", "error"}}; }

}  // namespace

asio::awaitable<json::value> YouTubeMusicClient::add_to_playlist(std::string playlist_id,
                                                                 std::vector<std::string> video_ids) {
  co_await ensure_loaded();
  if (!is_authenticated()) co_return signed_out_edit();
  json::array actions;
  for (const auto& id : video_ids) {
    actions.push_back(json::object{{"action", "ACTION_ADD_VIDEO"}, {"addedVideoId", id}});
  }
  json::object body;
  body["playlistId"] = playlist_id;
  body["actions"] = std::move(actions);
  co_return co_await call("browse/edit_playlist", std::move(body), true, "");
}

// Lists the playlist first, then sends one edit with an action for each matching item. If video
// "v1" is there twice, as items "S1" and "S2", both are removed.
asio::awaitable<json::value> YouTubeMusicClient::remove_from_playlist(std::string playlist_id,
                                                                      std::vector<std::string> video_ids) {
  co_await ensure_loaded();
  if (!is_authenticated()) co_return signed_out_edit();
  // The service removes an item by the id it has in the playlist, not by its video.
  const auto tracks = co_await get_playlist_tracks(playlist_id, 5000);
  json::array actions;
  for (const auto& t : tracks) {
    const std::string video = stored_text(t, "videoId");
    const std::string item = stored_text(t, "setVideoId");
    // Without a setVideoId an item cannot be named in the edit, so it is passed over.
    if (item.empty() || std::find(video_ids.begin(), video_ids.end(), video) == video_ids.end()) continue;
    actions.push_back(json::object{{"action", "ACTION_REMOVE_VIDEO"}, {"setVideoId", item}, {"removedVideoId", video}});
  }
  // With no match no edit is sent, and the caller gets a failed status of the same shape as an
  // answer.
  if (actions.empty()) {
    json::object failed;
    failed["status"] = "STATUS_FAILED";
    co_return json::value(std::move(failed));
  }
  json::object body;
  body["playlistId"] = playlist_id;
  body["actions"] = std::move(actions);
  co_return co_await call("browse/edit_playlist", std::move(body), true, "");
}

asio::awaitable<std::vector<json::object>> YouTubeMusicClient::get_playlist_tracks(std::string playlist_id,
                                                                                   int limit) {
  co_await ensure_loaded();
  json::object body;
  // The browse id is the playlist id behind "VL": "PL1" becomes "VLPL1". parse_playlists() cuts
  // that prefix off, so its ids fit here, and an id that already has it is left alone.
  body["browseId"] = playlist_id.starts_with("VL") ? playlist_id : "VL" + playlist_id;
  co_return co_await paged("browse", std::move(body), limit, &ytm::parse_tracks);
}

// All callers share this one instance, and with it the loaded headers; it is built on the first
// call.
YouTubeMusicClient& get_youtube_music_client() {
  static YouTubeMusicClient client;
  return client;
}

}  // namespace vexo::integrations
