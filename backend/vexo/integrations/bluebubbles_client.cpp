/*
 * Calls a BlueBubbles server's REST API and derives the key that incoming webhook posts are
 * checked against. Outgoing calls build their address with api_url and go through request, which
 * throws on a refusal and otherwise parses the body as JSON. The sends let that exception reach
 * their caller, while the reads, the status check and the webhook registration catch it, log it
 * and return an empty or marked result. Address and password are read from the settings on each
 * call, so a new password applies at once to requests and also changes the key that
 * inbound_key_valid expects.
 */
#include "vexo/integrations/bluebubbles_client.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/form_data.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/llm/pkce.h"
#include "vexo/security/constant_time.h"

namespace vexo::integrations::bluebubbles {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The fixed message of the HMAC in inbound_key. Another text would give another key for the same
// password, and addresses already registered would no longer be accepted.
constexpr std::string_view kInboundProofLabel = "bluebubbles-inbound";
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::chrono::seconds kAttachmentTimeout{30};

std::string server_base() {
  std::string b = config::settings().BLUEBUBBLES_URL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// The address of an API path with the password query the server authenticates by.
std::string api_url(std::string_view path, net::QueryItems query = {}) {
  // Added after the caller's items, so a call with limit and sort ends in
  // "?limit=1&sort=DESC&password=pw".
  query.emplace_back("password", config::settings().BLUEBUBBLES_PASSWORD);
  return net::with_query(server_base() + std::string(path), query);
}

// The server's words for a refusal: its error message, else its message, else the status.
std::string refusal(const net::ClientResponse& res) {
  std::string text;
  // A refusal may carry a body that is not JSON. The parse error is swallowed here so that the
  // caller still learns the HTTP status.
  try {
    auto v = json::parse(res.body);
    if (v.is_object()) {
      const auto& o = v.as_object();
      if (const auto* e = o.if_contains("error"); e && e->is_object())
        if (const auto* m = e->as_object().if_contains("message"); m && m->is_string())
          text = std::string(m->as_string());
      if (text.empty())
        if (const auto* m = o.if_contains("message"); m && m->is_string())
          text = std::string(m->as_string());
    }
  } catch (const std::exception&) {
  }
  // Status 502 with an unreadable body and no reason phrase gives "BlueBubbles error 502: request
  // failed".
  if (text.empty()) text = res.reason.empty() ? "request failed" : res.reason;
  return "BlueBubbles error " + std::to_string(res.status) + ": " + text;
}

// Arguments are taken by value because the coroutine keeps using them across its suspension. A
// success whose body is not JSON throws as well, from the parse at the end.
asio::awaitable<json::value> request(std::string method, std::string url, std::string body = {},
                                     std::string content_type = "application/json",
                                     std::chrono::seconds timeout = kRequestTimeout) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  if (!body.empty()) {
    req.headers.set("Content-Type", content_type);
    req.body = std::move(body);
  }
  req.timeout = timeout;
  auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) throw std::runtime_error(refusal(res));
  co_return json::parse(res.body);
}

// An answer of another shape counts as an empty list, so callers can't tell it from a server with
// nothing to list.
json::array data_list(const json::value& answer) {
  if (answer.is_object())
    if (const auto* d = answer.as_object().if_contains("data"); d && d->is_array()) return d->as_array();
  return {};
}

// Gives the senders one return type: an object passes through, and an answer such as [1] becomes
// {"data": [1]}.
json::object as_object(json::value v) {
  if (v.is_object()) return std::move(v.as_object());
  return json::object{{"data", std::move(v)}};
}

}  // namespace

std::string inbound_key(std::string_view password) {
  if (password.empty()) return {};
  // The buffer fits the largest digest OpenSSL has, while len receives the size really written.
  // For SHA-256 that is 32 bytes, which encode to 43 characters without padding.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(kInboundProofLabel.data()), kInboundProofLabel.size(),
       mac, &len);
  return llm::base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool inbound_key_valid(const net::Request& req) {
  const std::string expected = inbound_key(config::settings().BLUEBUBBLES_PASSWORD);
  // With no password there is no key. Without this return an empty "key=" in the request would
  // equal the empty expected value and be accepted.
  if (expected.empty()) return false;
  const auto presented = req.query_param("key");
  return presented && security::constant_time_equals(*presented, expected);
}

std::string inbound_address(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // The key goes in unescaped because the base64url alphabet holds no character that has a meaning
  // in a query.
  return b + "/bluebubbles/inbound?key=" + inbound_key(config::settings().BLUEBUBBLES_PASSWORD);
}

std::string normalise_address(std::string_view address) {
  std::string out;
  for (const char ch : address) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '+' && out.empty()) continue;  // the leading ones
    // Only ASCII capitals change ('A' is 65, 'a' is 97), so the bytes of multi-byte UTF-8
    // characters pass through as they are.
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

asio::awaitable<json::object> get_server_status() {
  std::string failure;
  try {
    auto answer = co_await request("GET", api_url("/api/v1/server/info"));
    json::object data;
    // An answer without a data object still means the server was reached: the result says
    // connected, with null versions.
    if (answer.is_object())
      if (const auto* d = answer.as_object().if_contains("data"); d && d->is_object()) data = d->as_object();
    auto field = [&data](const char* k) -> json::value {
      if (const auto* v = data.if_contains(k)) return *v;
      return nullptr;
    };
    json::value private_api = field("private_api");
    // Absent and null both become false here, whereas the two version fields stay null when
    // unknown.
    if (private_api.is_null()) private_api = false;
    co_return json::object{{"connected", true},
                           {"os_version", field("os_version")},
                           {"server_version", field("server_version")},
                           {"private_api", private_api}};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("BlueBubbles server status failed: {}", failure);
  co_return json::object{{"connected", false}};
}

asio::awaitable<json::object> send_message(std::string chat_guid, std::string text) {
  const json::object body{{"chatGuid", chat_guid}, {"message", text}};
  auto answer = co_await request("POST", api_url("/api/v1/message/text"), json::serialize(body));
  co_return as_object(std::move(answer));
}

asio::awaitable<json::object> send_attachment_bytes(std::string chat_guid, std::string filename,
                                                    std::string bytes, std::string text) {
  std::vector<net::FormPart> parts{{"chatGuid", std::nullopt, "", chat_guid},
                                   {"message", std::nullopt, "", text},
                                   {"attachment", filename, "application/octet-stream", std::move(bytes)}};
  auto form = net::encode_form(parts);
  // The content type has to come from the same encode_form result as the body, since it names the
  // boundary between the parts.
  auto answer = co_await request("POST", api_url("/api/v1/message/attachment"), std::move(form.body),
                                 form.content_type, kAttachmentTimeout);
  co_return as_object(std::move(answer));
}

asio::awaitable<json::object> send_attachment(std::string chat_guid, std::string attachment_path,
                                              std::string text) {
  // The lambda reads the path by reference while this coroutine waits, and the file name is taken
  // from it afterwards, so attachment_path must not be moved from.
  const std::string& path = attachment_path;
  std::string bytes = co_await net::offload([&path] {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Attachment not found: " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  });
  // Only the last path component is sent: "/tmp/out/cat.png" arrives as "cat.png".
  co_return co_await send_attachment_bytes(std::move(chat_guid), fs::path(path).filename().string(),
                                           std::move(bytes), std::move(text));
}

asio::awaitable<json::array> fetch_messages(std::string chat_guid, int limit) {
  std::string failure;
  try {
    // The guid is encoded because it holds characters such as ";" and "+", and must stay a single
    // path segment.
    const std::string url = api_url("/api/v1/chat/" + net::url_encode(chat_guid) + "/messages",
                                    {{"limit", std::to_string(limit)}, {"sort", "DESC"}});
    auto answer = co_await request("GET", url);
    co_return data_list(answer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("BlueBubbles fetch_messages failed: {}", failure);
  co_return json::array{};
}

asio::awaitable<json::array> list_chats(int limit) {
  std::string failure;
  try {
    const std::string url =
        api_url("/api/v1/chat", {{"limit", std::to_string(limit)}, {"sort", "lastmessage"}});
    auto answer = co_await request("GET", url);
    co_return data_list(answer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("BlueBubbles list_chats failed: {}", failure);
  co_return json::array{};
}

asio::awaitable<json::object> register_webhook(std::string url) {
  std::string failure;
  try {
    // If the listing fails, the whole call ends in the error result and nothing is posted, as it
    // is then unknown whether the webhook exists.
    auto listed = co_await request("GET", api_url("/api/v1/webhook"));
    for (const auto& hook : data_list(listed)) {
      if (!hook.is_object()) continue;
      const auto* u = hook.as_object().if_contains("url");
      // The comparison is exact, so the same address with another key counts as a different
      // webhook and gets registered.
      if (u && u->is_string() && u->as_string() == url)
        co_return json::object{{"registered", false}, {"already", true}};
    }
    const json::object body{
        {"url", url}, {"events", json::array{"new-message", "updated-message", "group-name-change"}}};
    auto answer = co_await request("POST", api_url("/api/v1/webhook"), json::serialize(body));
    co_return as_object(std::move(answer));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("BlueBubbles webhook registration failed: {}", failure);
  co_return json::object{{"error", failure}};
}

}  // namespace vexo::integrations::bluebubbles
