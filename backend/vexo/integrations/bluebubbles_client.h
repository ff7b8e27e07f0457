// The client of a BlueBubbles server (the REST API that a Mac's Messages account is reached
// through), and the proof its webhook posts carry: the server signs nothing, so the address
// registered at it holds a key derived from the server password.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace net {
struct Request;
}

namespace vexo::integrations::bluebubbles {

// base64url(HMAC-SHA256(key = password, "bluebubbles-inbound")); empty for an empty password.
std::string inbound_key(std::string_view password);
// The request's `key` query equals the key of BLUEBUBBLES_PASSWORD (constant time).
bool inbound_key_valid(const net::Request& req);
// `base` without trailing slashes + "/bluebubbles/inbound?key=<key>".
std::string inbound_address(std::string_view base);

// Leading "+" and blanks removed, lower case.
std::string normalise_address(std::string_view address);

// {"connected": true, os_version, server_version, private_api} from GET /api/v1/server/info;
// {"connected": false} on any failure (a warning logged).
boost::asio::awaitable<boost::json::object> get_server_status();
// POST /api/v1/message/text; the decoded answer. Throws on a refusal or a network error.
boost::asio::awaitable<boost::json::object> send_message(std::string chat_guid, std::string text);
// POST /api/v1/message/attachment with the file's bytes under `filename`. Throws likewise.
boost::asio::awaitable<boost::json::object> send_attachment_bytes(std::string chat_guid,
                                                                  std::string filename,
                                                                  std::string bytes,
                                                                  std::string text = {});
// The same from a local file (read off the loop); a missing file throws.
boost::asio::awaitable<boost::json::object> send_attachment(std::string chat_guid,
                                                            std::string attachment_path,
                                                            std::string text = {});
// The chat's newest messages first; [] on any failure.
boost::asio::awaitable<boost::json::array> fetch_messages(std::string chat_guid, int limit = 25);
// The chats by last message; [] on any failure.
boost::asio::awaitable<boost::json::array> list_chats(int limit = 25);
// Registers `url` for new-message, updated-message and group-name-change unless the server
// already holds a webhook of that address; the decoded answer ({"registered": false, …} when it
// was there), or {"error": text} on any failure (a warning logged, the address never).
boost::asio::awaitable<boost::json::object> register_webhook(std::string url);

}  // namespace vexo::integrations::bluebubbles
