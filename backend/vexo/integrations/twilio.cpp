/*
 * Checks that webhook posts come from Twilio, builds the TwiML that answers them, and sends SMS
 * and calls through Twilio's REST API. An incoming post can be screened by its headers first and
 * is then verified by recomputing the signature over the public address and the form fields. A
 * reply meant for speech goes through spoken_text, then xml_escape, then twiml_answer, in that
 * order. Outgoing requests share post_resource, which turns a refusal into an exception. Settings
 * are read afresh on each use, so no state is kept here.
 */
#include "vexo/integrations/twilio.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/http.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/integrations/reply_streamer.h"
#include "vexo/llm/pkce.h"
#include "vexo/security/constant_time.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations::twilio {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kTwilioTimeout{15};
constexpr std::string_view kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// Leaves the Gather element open: whoever uses it adds the prompt and the closing tag. What the
// caller says is posted to the action path.
constexpr std::string_view kGatherOpen =
    R"(<Gather input="speech" action="/twilio-voice/process-speech" method="POST" speechTimeout="auto" language="fr-FR">)";

// Inserts `inner` as it stands, so any text from outside must be escaped before it gets here.
std::string document(std::string_view inner) {
  return std::string(kXmlDeclaration) + "<Response>" + std::string(inner) + "</Response>";
}

// Lets a path starting with "/" be appended without doubling the slash, however many the setting
// ends with.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The address as written and with the scheme's default port written or removed.
std::vector<std::string> address_forms(const std::string& url) {
  std::vector<std::string> out{url};
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return out;
  const std::string scheme = halvo::text::ascii_lower(url.substr(0, scheme_end));
  // The colon belongs to the port, so an authority ending in ":8443" is not mistaken for one
  // ending in ":443". A scheme other than http or https has no second form.
  const std::string port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (port.empty()) return out;
  const std::size_t host_begin = scheme_end + 3;
  std::size_t host_end = url.find_first_of("/?", host_begin);
  if (host_end == std::string::npos) host_end = url.size();
  const std::string authority = url.substr(host_begin, host_end - host_begin);
  const std::string rest = url.substr(host_end);
  const std::string head = url.substr(0, host_begin);
  if (authority.ends_with(port)) {
    out.push_back(head + authority.substr(0, authority.size() - port.size()) + rest);
  } else if (authority.find(':', authority.find(']') == std::string::npos ? 0 : authority.find(']')) ==
             std::string::npos) {
    out.push_back(head + authority + port + rest);
  }
  return out;
}

std::string error_of(const net::ClientResponse& res) {
  try {
    auto v = json::parse(res.body);
    if (v.is_object()) {
      const auto& o = v.as_object();
      std::string message;
      if (const auto* m = o.if_contains("message"); m && m->is_string())
        message = std::string(m->as_string());
      // Twilio's own code is preferred to the HTTP status, even when no message comes with it:
      // code 7 with message "no" gives "Twilio error 7: no".
      if (const auto* c = o.if_contains("code"); c && (c->is_int64() || c->is_uint64()))
        return "Twilio error " + json::serialize(*c) + ": " + message;
      if (!message.empty()) return "Twilio error " + std::to_string(res.status) + ": " + message;
    }
  } catch (const std::exception&) {
  }
  // Reached for a body that is not JSON or names neither code nor message. The parse error is
  // swallowed above so that the caller still learns the HTTP status.
  return "Twilio error " + std::to_string(res.status) + ": " +
         (res.reason.empty() ? "request failed" : res.reason);
}

// POST to a resource of the account, directly with Basic auth; the decoded answer.
asio::awaitable<json::object> post_resource(std::string resource, net::QueryItems form) {
  // The settings are used only before the await; nothing after it depends on them.
  const auto& s = config::settings();
  net::ClientRequest req;
  req.method = "POST";
  req.url = without_trailing_slashes(s.TWILIO_API_BASE) + "/2010-04-01/Accounts/" +
            net::url_encode(s.TWILIO_ACCOUNT_SID) + "/" + resource;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Authorization",
                  "Basic " + llm::base64_encode(s.TWILIO_ACCOUNT_SID + ":" + s.TWILIO_AUTH_TOKEN));
  req.body = net::encode_query(form);
  req.timeout = kTwilioTimeout;
  auto res = co_await net::http_client().fetch(std::move(req));
  if (!res.ok()) throw std::runtime_error(error_of(res));
  json::object out;
  // By now Twilio has accepted the request, so an unreadable answer yields an empty object.
  // Throwing would report an SMS or call as failed although it was accepted.
  try {
    auto v = json::parse(res.body);
    if (v.is_object()) out = std::move(v.as_object());
  } catch (const std::exception&) {
  }
  co_return out;
}

}  // namespace

std::string error_text(const net::ClientResponse& res) { return error_of(res); }

// Takes the fields by value because it sorts them. Names and values are joined without separators:
// To=2 and From=1 append "From1To2" to the address. The 20-byte MAC becomes 28 base64 characters.
std::string signature(std::string_view auth_token, std::string_view url, net::QueryItems fields) {
  std::sort(fields.begin(), fields.end());
  std::string data(url);
  for (const auto& [k, v] : fields) data += k + v;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), auth_token.data(), static_cast<int>(auth_token.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return llm::base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Borrows the query parser by presenting the body as the query of a dummy target. A body that
// cannot be parsed gives no fields, so a signature made over real fields will not match.
net::QueryItems form_fields(std::string_view body) {
  net::Request parsed;
  if (!net::parse_target("/?" + std::string(body), parsed)) return {};
  return parsed.query;
}

// Proves nothing about the sender; it only spares reading a body that could not be verified
// anyway.
bool signed_at_head(const net::Request& req) {
  const auto& s = config::settings();
  return !s.BACKEND_PUBLIC_URL.empty() && !s.TWILIO_AUTH_TOKEN.empty() &&
         req.header(kSignatureHeader).has_value();
}

bool signature_valid(const net::Request& req) {
  // Also guarantees that the header exists, which the dereference of `presented` below depends on.
  if (!signed_at_head(req)) return false;
  const auto& s = config::settings();
  const auto presented = req.header(kSignatureHeader);
  // The signature covers the address Twilio called, which behind a proxy can differ from the one
  // this server sees; hence the configured base.
  const std::string base = without_trailing_slashes(s.BACKEND_PUBLIC_URL);
  const auto fields = form_fields(req.body);
  // In the loop the comparison stands to the left of "|| ok". Swapped round, the short circuit
  // would skip the remaining comparisons after a match.
  bool ok = false;
  // Every form is computed and compared, so the time taken does not tell which one matched.
  for (const auto& url : address_forms(base + req.target))
    ok = security::constant_time_equals(*presented, signature(s.TWILIO_AUTH_TOKEN, url, fields)) || ok;
  return ok;
}

namespace {
// "+33 6 12" becomes "33612". Dashes, dots and a "00" prefix are kept, so numbers written with
// them compare as different.
std::string plain_number(std::string_view n) {
  std::string out;
  for (const char c : n) {
    if (c == ' ' || c == '\t') continue;
    if (c == '+' && out.empty()) continue;  // the leading ones
    out += c;
  }
  return out;
}
}  // namespace

bool is_user_number(std::string_view number) {
  const std::string user = plain_number(config::settings().USER_PHONE_NUMBER);
  // Without the check for empty, a call with no number would equal an unset setting and pass as
  // the user's.
  return !user.empty() && plain_number(number) == user;
}

// Works in one pass, so the ampersands it writes are not escaped again. Text that is already
// escaped would be escaped twice, so call it exactly once.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string twiml_empty() { return document(""); }

// The last Say is reached only when Gather ends without speech; otherwise the call continues at
// the action path.
std::string twiml_greeting() {
  return document(std::string(kGatherOpen) +
                  "<Say>Bonjour, je suis là. Comment puis-je vous aider ?</Say></Gather>"
                  "<Say>Je n'ai rien entendu. Au revoir.</Say>");
}

std::string twiml_misheard() { return document("<Say>Je n'ai pas compris. Au revoir.</Say>"); }

std::string twiml_error() {
  return document("<Say>Désolé, une erreur est survenue. Au revoir.</Say>");
}

// Offers another turn after each answer, so the conversation goes on until the caller stays
// silent.
std::string twiml_answer(std::string_view escaped) {
  return document("<Say>" + std::string(escaped) + "</Say>" + std::string(kGatherOpen) +
                  "<Say>Autre chose ?</Say></Gather><Say>Au revoir.</Say>");
}

std::string spoken_text(std::string_view reply) {
  // Progress lines and markers of the display text are not spoken either.
  const std::string stripped = clean_reply(reply, true);
  std::string kept;
  // `stripped` is a named variable so that the text being trimmed lives as long as the loop.
  for (char c : halvo::text::trimmed(std::string_view(stripped))) {
    // All of these are ASCII, so dropping them byte by byte cannot damage a multi-byte UTF-8
    // character.
    if (std::string_view("*_`#[]()~>|").find(c) == std::string_view::npos) kept += c;
  }
  // Counts characters, not bytes: 500 stay untouched, while 501 become 497 plus three dots, again
  // 500. Escaping has to come after this cut, which could otherwise split an entity.
  if (utils::utf8_length(kept) > 500) return std::string(utils::utf8_prefix(kept, 497)) + "...";
  return kept;
}

// The answer is dropped: returning normally means Twilio accepted the message, not that it was
// delivered.
asio::awaitable<void> send_sms(std::string to, std::string body) {
  const auto& s = config::settings();
  net::QueryItems form{{"To", std::move(to)}, {"From", s.TWILIO_PHONE_NUMBER}, {"Body", std::move(body)}};
  co_await post_resource("Messages.json", std::move(form));
}

asio::awaitable<std::string> create_call(std::string to, std::string message) {
  const auto& s = config::settings();
  net::QueryItems form{{"To", std::move(to)},
                       {"From", s.TWILIO_PHONE_NUMBER},
                       {"Twiml", "<Response><Say>" + xml_escape(message) + "</Say></Response>"}};
  auto answer = co_await post_resource("Calls.json", std::move(form));
  // Stays "unknown" when the call was accepted but the answer held no readable sid, so callers
  // should not take the result for a valid identifier in every case.
  std::string sid = "unknown";
  if (const auto* v = answer.if_contains("sid"); v && v->is_string()) sid = std::string(v->as_string());
  co_return sid;
}

}  // namespace vexo::integrations::twilio
