/*
 * Holds the bridge's text handling and its rules on addresses, as functions that keep no state
 * between calls. One group writes the contract script, checks the message that invoke posts and
 * writes the reply that invoke unwraps, so the JSON field names must agree between the JavaScript
 * and the C++ here. Another sorts URIs by scheme and host to decide which pages are our own and
 * where a navigation may go. The rest maps request paths to resources and MIME types and draws
 * random text.
 */
#include "framework/bridge_protocol.h"

#include <sys/random.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <stdexcept>

#include "halvo_origins.h"

namespace halvo::fw {

namespace json = boost::json;

namespace {

std::string js_string(std::string_view s) { return json::serialize(json::string(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string scheme_of(std::string_view uri) {
  // A text without a colon has no scheme; the empty result matches none of the schemes tested
  // below.
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return lower(uri.substr(0, colon));
}

// Host of a hierarchical URI (scheme://[user@]host[:port]/...), lower-cased.
std::string host_of(std::string_view uri) {
  auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = uri.substr(start + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information ends at the last @, so me@localhost:80 leaves localhost:80, and the port is
  // cut off below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // An IPv6 address holds colons itself, so it is cut after its closing bracket: [::1]:8080 gives
  // [::1], where a cut at the first colon would leave just the opening bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return lower(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_web(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https") return false;
  std::string host = host_of(uri);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

std::string contract_script(std::string_view label, std::string_view nonce) {
  std::string s;
  s += "(function () {\n  'use strict';\n  var GLOBAL = ";
  s += js_string(kContractGlobal);
  // A second run of the script in the same document returns here, which keeps the first run's
  // listeners and nonce.
  s += ";\n  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) return;\n";
  s += "  var handlers = window.webkit && window.webkit.messageHandlers;\n";
  s += "  var port = handlers && handlers[" + js_string(kBridgeHandlerName) + "];\n";
  s += "  if (!port) return;\n";
  // Stays a local of the closure; the contract object exposes just invoke, listen and label.
  s += "  var nonce = " + js_string(nonce) + ";\n";
  s += "  var label = " + js_string(label) + ";\n";
  // invoke returns a promise in each case: arguments that cannot be serialized reject it, and a
  // reply with ok false rejects it with the error text. listen wraps the handler in a new
  // function, so a handler registered twice has two entries, each with its own unlisten. dispatch
  // walks a copy of the set, so changes made by a listener count from the next event on, and a
  // listener that throws does not stop the others.
  s += R"JS(  var listeners = new Map();
  function message(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify({ nonce: nonce, command: String(command),
                              args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(message(e));
    }
    return port.postMessage(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    }, function (e) { throw message(e); });
  }
  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function unlisten() { set.delete(entry); };
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, GLOBAL, {
    value: Object.freeze({ invoke: invoke, listen: listen, label: label }),
    enumerable: false, writable: false, configurable: false
  });
  Object.defineProperty(window, GLOBAL + '_DISPATCH', {
    value: dispatch, enumerable: false, writable: false, configurable: false
  });
})();
)JS";
  return s;
}

std::string event_script(std::string_view event, const json::value& payload) {
  std::string fn = "window." + std::string(kContractGlobal) + "_DISPATCH";
  return "(function(){var d=" + fn + ";if(typeof d==='function')d(" + js_string(event) + "," +
         json::serialize(payload) + ");})();";
}

Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view expected_nonce) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return make_error("command bridge: malformed call");
  const json::object& o = v.get_object();
  const json::value* nonce = o.if_contains("nonce");
  // A nonce that is missing, not a string or different gives one and the same refusal, before the
  // command is read.
  if (!nonce || !nonce->is_string() || nonce->get_string() != expected_nonce) {
    return make_error("command bridge: call refused");
  }
  const json::value* command = o.if_contains("command");
  if (!command || !command->is_string()) return make_error("command bridge: malformed call");
  BridgeCall call;
  call.command = std::string(command->get_string());
  const json::value* args = o.if_contains("args");
  if (args && !args->is_null()) {
    if (!args->is_object()) {
      return make_error("invalid arguments for command " + call.command +
                        ": expected a JSON object");
    }
    call.args = args->get_object();
  }
  return call;
}

std::string reply_ok(const json::value& value) {
  json::object o;
  o["ok"] = true;
  o["value"] = value;
  return json::serialize(o);
}

std::string reply_error(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return json::serialize(o);
}

bool is_app_origin(std::string_view uri) {
  std::string origin(kDesktopOrigins[0]);
  if (uri.substr(0, origin.size()) != origin) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_url(std::string_view relative) {
  std::string url(kDesktopOrigins[0]);
  url += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  url += relative;
  return url;
}

bool main_frame_may_show(std::string_view uri) {
  if (is_app_origin(uri)) return true;
  // Being shown gives no right to call: a data: page passes here but fails is_app_origin.
  std::string scheme = scheme_of(uri);
  return scheme == "data" || scheme == "about" || scheme == "blob";
}

bool may_open_externally(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture, bool top_level) {
  if (main_frame_may_show(uri)) return NavigationVerdict::kAllow;
  // Comes before the external case, so a clicked loop-back link in a sub-frame stays there. At top
  // level the same click opens externally, and without a gesture it is blocked.
  if (!top_level && is_loopback_web(uri)) return NavigationVerdict::kAllow;
  if (user_gesture && may_open_externally(uri)) return NavigationVerdict::kOpenExternally;
  return NavigationVerdict::kBlock;
}

std::string asset_resource_path(std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  if (p.empty() || p == "/") return "/index.html";
  if (p.front() != '/') return {};
  // Reject dot segments and empty segments outright; resources have neither.
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    std::string_view seg = p.substr(pos, next == std::string_view::npos ? p.npos : next - pos);
    // An empty segment is accepted only at the end: /docs/ has one after its last slash and
    // becomes /docs/index.html, while /a//b is refused.
    if (seg == "." || seg == ".." || (seg.empty() && next != std::string_view::npos)) return {};
    // Percent-escapes are refused, not decoded, so %2e%2e cannot stand in for a dot segment.
    if (seg.find('\\') != std::string_view::npos || seg.find('%') != std::string_view::npos) {
      return {};
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (p.back() == '/') return std::string(p) + "index.html";
  return std::string(p);
}

std::string mime_type_for(std::string_view path) {
  // The array size must equal the number of rows: a surplus element would hold an empty extension,
  // which is a suffix of every path, and an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
  }};
  std::string lp = lower(path);
  for (const auto& [ext, type] : kTypes) {
    if (lp.size() >= ext.size() && lp.compare(lp.size() - ext.size(), ext.size(), ext) == 0) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on from got
    // until the buffer is full. Other errors throw, so a partly filled text is not returned.
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Unsigned, so that the shift gives 0 to 15: byte 0xa7 yields a7. A negative char would give a
  // negative index.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace halvo::fw
