// Twilio's side of the assistant's phone number: the proof on Twilio's webhook posts, the TwiML
// documents the backend answers with, and the outgoing call that speaks a message.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/url.h"

namespace net {
struct Request;
struct ClientResponse;
}

namespace vexo::integrations::twilio {

inline constexpr std::string_view kSignatureHeader = "X-Twilio-Signature";

// Base64(HMAC-SHA1(auth_token, url + every field's name and value, sorted by name then value)).
std::string signature(std::string_view auth_token, std::string_view url, net::QueryItems fields);

// The fields of a url-encoded form body, decoded, in order.
net::QueryItems form_fields(std::string_view body);

// Whether a post may be Twilio's before its body is read: the signature header is there and
// both BACKEND_PUBLIC_URL and TWILIO_AUTH_TOKEN are set.
bool signed_at_head(const net::Request& req);
// Whether `req` (its body read) carries Twilio's signature over BACKEND_PUBLIC_URL (without
// trailing slash) + the path and query as received, the scheme's default port written or
// not. Compared in constant time.
bool signature_valid(const net::Request& req);

// Whether `number` is the user's: leading "+" and blanks removed, equal to USER_PHONE_NUMBER
// treated the same way; nobody when that setting is empty.
bool is_user_number(std::string_view number);

// XML character data and attribute text: & < > " ' escaped.
std::string xml_escape(std::string_view text);

// The answers of the webhook routes, each one line.
std::string twiml_empty();
std::string twiml_greeting();
std::string twiml_misheard();
std::string twiml_error();
// `escaped` is already XML-escaped.
std::string twiml_answer(std::string_view escaped);

// What a spoken reply says: tool blocks, progress lines and markers removed, trimmed, the characters * _ ` # [ ] ( ) ~ > |
// deleted, longer than 500 characters cut to 497 followed by "...".
std::string spoken_text(std::string_view reply);

// "Twilio error <code>: <message>" from a refusal's body (its status when it names no code).
std::string error_text(const net::ClientResponse& res);

// Sends an SMS with Twilio's Messages resource, always directly (never through the edge
// proxy). Throws with Twilio's error on a refusal.
boost::asio::awaitable<void> send_sms(std::string to, std::string body);

// Places a call from TWILIO_PHONE_NUMBER to `to` whose instructions say `message` once; the
// call's sid. Throws on a refusal.
boost::asio::awaitable<std::string> create_call(std::string to, std::string message);

}  // namespace vexo::integrations::twilio
